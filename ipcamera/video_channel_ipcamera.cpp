#include "ipcamera/video_channel_ipcamera.h"

HRESULT CVideoChannelIPCamera::ReadParameterList() {
    (void)CVideoChannelBase::ReadParameterList();  // "jpegQuality"
    VARIANT gop(VT_UI4);
    if (SUCCEEDED(ReadParameter("gopSize", &gop))) gopSize = static_cast<std::int32_t>(gop.ulVal);
    return S_OK;
}

// Without an image sink every acquisition step fails; the sink comes with
// the stream (see the stream connector).
HRESULT CVideoChannelIPCamera::PrepareAcquisition(char16_t*) { return E_FAIL; }
HRESULT CVideoChannelIPCamera::StartAcquisition(char16_t*) { return E_FAIL; }
HRESULT CVideoChannelIPCamera::StopAcquisition(char16_t*) { return E_FAIL; }
HRESULT CVideoChannelIPCamera::FinishAcquisition(char16_t*) { return E_FAIL; }
