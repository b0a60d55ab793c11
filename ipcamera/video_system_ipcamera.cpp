/*
 * Hands the driver's hardware and acquisition calls on to the camera's connectors and keeps the
 * address and login read from the node's parameters. The operations share one walk, which visits
 * the children in order, passes over the ineligible ones and ends at the first failure. Hardware
 * initialisation can be split in two: ParalellStart_InitHardware begins it on the connectors and
 * ParalellWaitFor_InitHardware then collects the results.
 */
#include "ipcamera/video_system_ipcamera.h"

#include <cstring>

#include "driver/driver_state.h"
#include "driver/parallel_messages.h"
#include "platform/text.h"

namespace {

// Connectors that take part: valid, active and with at least one channel.
bool IsEligible(const CVideoConnectorBase& connector) {
    return connector.IsValidAndActive() && connector.GetChildNodeCount() > 0;
}

// Reads a text parameter as UTF-8 text. A text longer than maxBytes is
// refused (and *tooLong set): a login cut short would fail at the camera
// with no hint why.
std::string ReadText(const CQuorNode& node, const char* name, std::size_t maxBytes, bool* tooLong) {
    VARIANT value(VT_BSTR);
    // A parameter that cannot be read gives an empty text and leaves tooLong alone, so a missing
    // login still counts as usable.
    if (FAILED(node.ReadParameter(name, &value))) return {};
    std::string text = platform::Utf16ToUtf8(value.bstrVal);
    // The limit counts UTF-8 bytes, not characters: with 255, a text of 128 two-byte letters makes
    // 256 bytes and is refused.
    if (text.size() <= maxBytes) return text;
    driver::TraceError(driver::FormatLine("%s: Parameter \"%s\" is longer than %d bytes and cannot be used",
                                          node.GetName().c_str(), name, static_cast<int>(maxBytes)));
    *tooLong = true;
    return {};
}

// Takes the text by value so that the cut works on a copy. The cut to 259 bytes leaves room for
// the terminator in the 260-byte buffer.
HRESULT CopyLogin(std::string text, char* buffer) {
    if (buffer == nullptr) return E_FAIL;
    platform::CutToBytes(text, CVideoSystemIPCamera::kLoginBufferBytes - 1);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return S_OK;
}

}  // namespace

CVideoSystemIPCamera::CVideoSystemIPCamera() {
    acquisitionStartTime.store(driver::TimeStampNow());
}

HRESULT CVideoSystemIPCamera::ReadParameterList() {
    VARIANT address(VT_UI4);
    if (SUCCEEDED(ReadParameter("ipAddress", &address))) ipAddress = address.ulVal;
    VARIANT authentication(VT_BOOL);
    if (SUCCEEDED(ReadParameter("enableAuthentication", &authentication))) {
        enableAuthentication = authentication.boolVal == VARIANT_TRUE;
    }
    // One flag serves both texts, so either one being too long makes the pair unusable. It starts
    // false on each read, so a later read with shorter texts lifts the refusal.
    bool tooLong = false;
    loginName_ = ReadText(*this, "loginName", kMaxLoginChars, &tooLong);
    password_ = ReadText(*this, "password", kMaxLoginChars, &tooLong);
    loginTextsUsable_ = !tooLong;
    VARIANT automatic(VT_BOOL);
    if (SUCCEEDED(ReadParameter("automaticSampleRate", &automatic))) {
        automaticSampleRate = automatic.boolVal == VARIANT_TRUE;
    }
    return S_OK;
}

HRESULT CVideoSystemIPCamera::GetLoginName(char* buffer) const { return CopyLogin(loginName_, buffer); }
HRESULT CVideoSystemIPCamera::GetPassword(char* buffer) const { return CopyLogin(password_, buffer); }

HRESULT CVideoSystemIPCamera::WalkConnectors(const char* stepText, Announce announce,
                                             const std::function<HRESULT(CVideoConnectorBase&)>& call) {
    const std::uint16_t count = GetChildNodeCount();
    HRESULT result = S_OK;
    for (std::uint16_t i = 0; i < count; ++i) {
        // The type is checked before eligibility: even an inactive child of the wrong type ends
        // the walk, and connectors called before it are not undone.
        auto* connector = dynamic_cast<CVideoConnectorBase*>(GetChildNode(i));
        if (connector == nullptr) {
            driver::TraceStepError(stepText, E_INVALIDARG);
            return E_INVALIDARG;
        }
        if (!IsEligible(*connector)) continue;
        if (announce == Announce::CollectorStatus) {
            CParallelMessageCallback::ReportStatus();
        } else {
            driver::CallStatusText(nullptr);
        }
        result = call(*connector);
        if (FAILED(result)) return result;
    }
    // S_OK if no connector was eligible, otherwise what the last one called returned.
    return result;
}

HRESULT CVideoSystemIPCamera::InitHardware(char16_t* messageBuffer, bool parallel) {
    if (GetChildNodeCount() == 0) return S_OK;
    SetDataTimeout(5000);
    if (parallel) {
        return WalkConnectors("ParalellStart_InitHardware: pModule==NULL", Announce::CollectorStatus,
                              [&](CVideoConnectorBase& c) { return c.ParalellStart_InitHardware(messageBuffer); });
    }
    return WalkConnectors("InitHardware: pModule==NULL", Announce::CollectorStatus,
                          [&](CVideoConnectorBase& c) { return c.InitHardware(messageBuffer); });
}

HRESULT CVideoSystemIPCamera::ParalellStart_InitHardware(char16_t* messageBuffer) {
    return InitHardware(messageBuffer, true);
}

// This result is the one that counts: InitSystemsHardware ignores what the start returned and
// reports the system as not available when the wait fails.
HRESULT CVideoSystemIPCamera::ParalellWaitFor_InitHardware(char16_t* messageBuffer) {
    return WalkConnectors("ParalellWaitFor_InitHardware: pModule==NULL", Announce::CollectorStatus,
                          [&](CVideoConnectorBase& c) { return c.ParalellWaitFor_InitHardware(messageBuffer); });
}

HRESULT CVideoSystemIPCamera::PrepareAcquisition(char16_t* messageBuffer) {
    return WalkConnectors("PrepareAcquisition: pModule==NULL", Announce::NullStatus,
                          [&](CVideoConnectorBase& c) { return c.PrepareAcquisition(messageBuffer); });
}

// The stamp is set once, before the walk, so that all connectors share the same zero point. With
// no children the earlier stamp stays.
HRESULT CVideoSystemIPCamera::StartAcquisition(char16_t* messageBuffer) {
    if (GetChildNodeCount() == 0) return S_OK;
    // The connectors measure their own start against this stamp.
    acquisitionStartTime.store(driver::TimeStampNow());
    return WalkConnectors("StartAcquisition: pModule==NULL", Announce::NullStatus,
                          [&](CVideoConnectorBase& c) { return c.StartAcquisition(messageBuffer); });
}

HRESULT CVideoSystemIPCamera::StopAcquisition(char16_t* messageBuffer) {
    return WalkConnectors("StopAcquisition: pModule==NULL", Announce::NullStatus,
                          [&](CVideoConnectorBase& c) { return c.StopAcquisition(messageBuffer); });
}

HRESULT CVideoSystemIPCamera::FinishAcquisition(char16_t* messageBuffer) {
    return WalkConnectors("FinishAcquisition: pModule==NULL", Announce::NullStatus,
                          [&](CVideoConnectorBase& c) { return c.FinishAcquisition(messageBuffer); });
}
