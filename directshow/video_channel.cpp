/*
 * Loads the camera channel's settings, writes corrected ones back and announces the picture
 * format. Fields keep their previous values when a parameter cannot be read.
 */
#include "directshow/video_channel.h"

HRESULT CVideoChannel::ReadParameterList() {
    // The base's reading is not used: "jpegQuality" is read here, first.
    VARIANT quality(VT_UI1);
    if (SUCCEEDED(ReadParameter("jpegQuality", &quality))) jpegQuality = quality.bVal;
    VARIANT value(VT_UI2);
    if (SUCCEEDED(ReadParameter("mode", &value))) mode = value.uiVal;
    VARIANT width(VT_I4);
    if (SUCCEEDED(ReadParameter("resolutionWidth", &width))) resolutionWidth = width.lVal;
    VARIANT height(VT_I4);
    if (SUCCEEDED(ReadParameter("resolutionHeight", &height))) resolutionHeight = height.lVal;
    VARIANT stamps(VT_UI1);
    // 1: the capture time; 0 and anything unknown: the callback's time.
    if (SUCCEEDED(ReadParameter("timeStamps", &stamps))) captureTimeStamps = stamps.bVal == 1;
    return S_OK;
}

// The field changes before the write and keeps the new value even if the write fails; the two
// resolution setters work the same way.
HRESULT CVideoChannel::SetMode(std::uint16_t value) {
    mode = value;
    VARIANT v(VT_UI2);
    v.uiVal = value;
    return WriteParameter("mode", v);
}

HRESULT CVideoChannel::SetResolutionWidth(std::int32_t value) {
    resolutionWidth = value;
    VARIANT v(VT_I4);
    v.lVal = value;
    return WriteParameter("resolutionWidth", v);
}

HRESULT CVideoChannel::SetResolutionHeight(std::int32_t value) {
    resolutionHeight = value;
    VARIANT v(VT_I4);
    v.lVal = value;
    return WriteParameter("resolutionHeight", v);
}

// Runs after BuildCaptureGraph, whose format negotiation may have corrected the resolution, so the
// size announced here is the corrected one.
HRESULT CVideoChannel::InitHardware(char16_t*) {
    return SetPictureDataFormat(resolutionWidth, resolutionHeight, kMinimumPictureSize,
                                kMaximumPictureSize);
}
