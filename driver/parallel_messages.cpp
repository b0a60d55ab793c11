/*
 * Keeps the list of names now in progress and shows it to the host as one status text. Adding or
 * removing a name recomposes the text from the list and the format, then reports it through
 * driver::CallStatusText. The static functions act on the one global object, and its lock covers
 * the list, the format id and the composed texts. DoAddEntry and DoRemoveEntry still hold that
 * lock when DoReportStatus takes it again, so lock_ has to be a recursive mutex.
 */
#include "driver/parallel_messages.h"

#include <algorithm>
#include <mutex>

#include "driver/driver_state.h"
#include "platform/text.h"
#include "resources/string_table.h"

CParallelMessageCallback ParallelMessages(resources::IDS_INITIALIZING_FORMAT);

namespace {

constexpr std::size_t kMaxStatusChars = resources::kTextBufferChars - 1;

// Applies a one-placeholder format ("%s", "%%") to text. The format comes
// from the string table; it is not handed to printf, so a table text with
// other conversions can never read arguments that are not there.
std::string ApplyFormat(const std::string& format, const std::string& text) {
    // Only the first %s is replaced, and the inserted text is not scanned again, so a name
    // containing "%s" stays as it is. Later %s, other conversions and a lone % at the end are
    // copied unchanged: "%s 5%% %d" with "A" gives "A 5% %d".
    std::string out;
    bool substituted = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (format[i + 1] == 's' && !substituted) {
                out += text;
                substituted = true;
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

}  // namespace

CParallelMessageCallback::CParallelMessageCallback(std::int32_t formatId) : formatId_(formatId) {}

CParallelMessageCallback::~CParallelMessageCallback() { DoClearEntries(); }

void CParallelMessageCallback::ComposeText() {
    joinedNames_.clear();
    statusText_.clear();
    bool first = true;
    for (const std::string& entry : entries_) {
        // The separator carries only the inner quotes, the format supplies the outer ones: A and B
        // join to "A', 'B", which "'%s'" turns into "'A', 'B'".
        if (!first) joinedNames_ += "', '";
        joinedNames_ += entry;
        first = false;
    }
    std::string format = "'%s'";
    if (formatId_ != 0) {
        const char* text = resources::LoadString(formatId_);
        format = text != nullptr ? text : "";
        platform::CutToUtf16Units(format, kMaxStatusChars);
    }
    statusText_ = ApplyFormat(format, joinedNames_);
    // A second cut is needed because inserting the names can make a format that fitted too long
    // again.
    platform::CutToUtf16Units(statusText_, kMaxStatusChars);
}

bool CParallelMessageCallback::ContainsEntry(const std::string& text) {
    return std::find(entries_.begin(), entries_.end(), text) != entries_.end();
}

HRESULT CParallelMessageCallback::DoAddEntry(const char* text) {
    if (text == nullptr) return S_OK;
    std::lock_guard lock(lock_);
    try {
        // A name is held once however often it is added, so a single DoRemoveEntry takes it away.
        if (!ContainsEntry(text)) {
            entries_.emplace_back(text);
            ComposeText();
        }
    } catch (...) {
        // A name that could not be stored is simply not held.
    }
    // Reports even when the name was already there. The lock is still held, so the host sees the
    // texts in the order of the list changes, and other threads wait until its callback returns.
    DoReportStatus();
    return S_OK;
}

HRESULT CParallelMessageCallback::DoRemoveEntry(const char* text) {
    if (text == nullptr) return S_OK;
    std::lock_guard lock(lock_);
    try {
        entries_.remove(std::string(text));
        // Removing the last name leaves the format with nothing inserted, unlike DoClearEntries,
        // which empties the text itself.
        ComposeText();
    } catch (...) {
    }
    DoReportStatus();
    return S_OK;
}

HRESULT CParallelMessageCallback::DoReportStatus() {
    std::lock_guard lock(lock_);
    try {
        // Format id 0 sends a progress call without text, although ComposeText still builds one
        // for GetStatusText.
        driver::CallStatusText(formatId_ == 0 ? nullptr : statusText_.c_str());
    } catch (...) {
        // Whatever the host's callback throws stays here.
    }
    return S_OK;
}

// Recomposes the text for the names already held but does not report it; the host sees the new
// wording at the next report.
HRESULT CParallelMessageCallback::DoSetFormatId(std::int32_t id) {
    std::lock_guard lock(lock_);
    formatId_ = id;
    try {
        ComposeText();
    } catch (...) {
    }
    return S_OK;
}

HRESULT CParallelMessageCallback::DoClearEntries() {
    std::lock_guard lock(lock_);
    entries_.clear();
    joinedNames_.clear();
    statusText_.clear();
    return S_OK;
}

HRESULT CParallelMessageCallback::AddEntry(const char* text) { return ParallelMessages.DoAddEntry(text); }
HRESULT CParallelMessageCallback::RemoveEntry(const char* text) {
    return ParallelMessages.DoRemoveEntry(text);
}
HRESULT CParallelMessageCallback::ReportStatus() { return ParallelMessages.DoReportStatus(); }
HRESULT CParallelMessageCallback::SetFormatId(std::int32_t id) { return ParallelMessages.DoSetFormatId(id); }
HRESULT CParallelMessageCallback::ClearEntries() { return ParallelMessages.DoClearEntries(); }

std::string CParallelMessageCallback::GetStatusText() {
    std::lock_guard lock(lock_);
    return statusText_;
}

std::int32_t CParallelMessageCallback::GetFormatId() {
    std::lock_guard lock(lock_);
    return formatId_;
}
