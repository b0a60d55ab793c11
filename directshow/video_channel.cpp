#include "directshow/video_channel.h"

HRESULT CVideoChannel::ReadParameterList() {
    (void)CVideoChannelBase::ReadParameterList();  // "jpegQuality"
    VARIANT value(VT_UI2);
    if (SUCCEEDED(ReadParameter("mode", &value))) mode = value.uiVal;
    VARIANT width(VT_I4);
    if (SUCCEEDED(ReadParameter("resolutionWidth", &width))) resolutionWidth = width.lVal;
    VARIANT height(VT_I4);
    if (SUCCEEDED(ReadParameter("resolutionHeight", &height))) resolutionHeight = height.lVal;
    return S_OK;
}
