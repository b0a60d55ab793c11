#pragma once

// The status line of parallel initialisation: the names of the nodes that are
// initialising right now, composed into one text from a string-table format
// ("Initializing '%s'") and passed to the host at every change.
//
// One instance, ParallelMessages, lives as long as the library. The static
// operations act on it and may be called from any thread; the host's status
// callback is called with the instance's re-entrant lock held, so the host
// sees the texts one at a time in the order of the changes. No operation
// lets an exception out.

#include <cstdint>
#include <list>
#include <string>

#include "platform/win32/critical_section.h"
#include "platform/win32/types.h"

class CParallelMessageCallback {
public:
    explicit CParallelMessageCallback(std::int32_t formatId);
    virtual ~CParallelMessageCallback();
    CParallelMessageCallback(const CParallelMessageCallback&) = delete;
    CParallelMessageCallback& operator=(const CParallelMessageCallback&) = delete;

    // A node begins to initialise (its name). Null: nothing.
    static HRESULT AddEntry(const char* text);
    // The node has finished, whichever way.
    static HRESULT RemoveEntry(const char* text);
    // Passes the current status text to the host again.
    static HRESULT ReportStatus();
    // Selects the status format (string id; 0: no status text at all).
    static HRESULT SetFormatId(std::int32_t id);
    // Forgets all names and texts.
    static HRESULT ClearEntries();

    // For tests: the current status text and names.
    std::string GetStatusText();
    std::int32_t GetFormatId();

protected:
    virtual void ComposeText();  // lock held
    virtual bool ContainsEntry(const std::string& text);  // lock held

private:
    HRESULT DoAddEntry(const char* text);
    HRESULT DoRemoveEntry(const char* text);
    HRESULT DoReportStatus();
    HRESULT DoSetFormatId(std::int32_t id);
    HRESULT DoClearEntries();

    std::int32_t formatId_;
    platform::CriticalSection lock_;
    std::string statusText_;   // guarded by lock_
    std::string joinedNames_;  // guarded by lock_
    std::list<std::string> entries_;  // guarded by lock_
};

extern CParallelMessageCallback ParallelMessages;
