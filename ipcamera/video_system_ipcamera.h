#pragma once

// The system node of one network camera: its address and login, and the
// hand-over of the driver's hardware and acquisition calls to its
// connectors, in order. Also the base of the video extender system.
//
// Operations run on the host's calling thread. The connectors' initialisation
// threads read the parameters while they run; those change only in
// ReadParameterList, never during an initialisation.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "driver/video_nodes.h"

class CVideoSystemIPCamera : public CVideoSystemBase {
public:

    HRESULT ReadParameterList() override;

    HRESULT InitHardware(char16_t* messageBuffer, bool parallel) override;
    using CVideoSystemBase::InitHardware;
    HRESULT ParalellStart_InitHardware(char16_t* messageBuffer) override;
    HRESULT ParalellWaitFor_InitHardware(char16_t* messageBuffer) override;
    HRESULT PrepareAcquisition(char16_t* messageBuffer) override;
    HRESULT StartAcquisition(char16_t* messageBuffer) override;
    HRESULT StopAcquisition(char16_t* messageBuffer) override;
    HRESULT FinishAcquisition(char16_t* messageBuffer) override;

    // Copy the login texts into a caller buffer of kLoginBufferBytes bytes;
    // E_FAIL for a null buffer.
    HRESULT GetLoginName(char* buffer) const;
    HRESULT GetPassword(char* buffer) const;

    // False when a login text was longer than its field and was refused.
    bool LoginTextsUsable() const { return loginTextsUsable_; }

    static constexpr std::size_t kLoginBufferBytes = 260;
    static constexpr std::size_t kMaxLoginChars = 255;

    std::uint32_t ipAddress = 0x7F000001;  // most significant byte first in dotted form
    std::atomic<std::int64_t> acquisitionStartTime{0};
    bool enableAuthentication = false;
    bool automaticSampleRate = false;

protected:
    // Made only as platform::Finished<...>: its connectors own threads.
    CVideoSystemIPCamera();

private:
    // How a connector's call is announced on the host's status line.
    enum class Announce { CollectorStatus, NullStatus };
    // Calls call for every eligible connector in order; stops at the first
    // failure. A child that is not a connector ends the walk with E_INVALIDARG.
    HRESULT WalkConnectors(const char* stepText, Announce announce,
                           const std::function<HRESULT(CVideoConnectorBase&)>& call);

    // The password stays in memory only: it never reaches a trace, a message
    // or a status text.
    std::string loginName_;
    std::string password_;
    bool loginTextsUsable_ = true;
};
