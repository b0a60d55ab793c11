#include "directshow/video_system.h"

#include "platform/text.h"

HRESULT CVideoSystem::ReadParameterList() {
    VARIANT id(VT_BSTR);
    if (SUCCEEDED(ReadParameter("uniqueIdString", &id))) mUniqueIdString = platform::Utf16ToUtf8(id.bstrVal);
    return S_OK;
}

// No capture layer is bound to the local camera systems yet: a configured
// camera cannot be initialised, and the driver reports the system as not
// available.
HRESULT CVideoSystem::InitHardware(char16_t*, bool) { return E_NOTIMPL; }

// Without a capture layer there is no local camera to find or to match.
HRESULT DetectDirectShowCameras() { return S_OK; }
HRESULT SyncDirectShowCameras() { return S_OK; }
