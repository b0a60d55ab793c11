#pragma once

// The channel of a local camera: JPEG quality, the mode that selects how the
// camera format is chosen, and the resolution. Detection and the format
// negotiation write corrected values back through the setters; InitHardware
// announces the picture data format. Host's calling thread only.

#include <cstdint>

#include "driver/video_nodes.h"

class CVideoChannel : public CVideoChannelBase {
public:
    // Largest JPEG picture that may be announced, and the smallest.
    static constexpr std::int32_t kMinimumPictureSize = 150000;
    static constexpr std::int32_t kMaximumPictureSize = 524288;

    // "jpegQuality", "mode", "resolutionWidth", "resolutionHeight",
    // "timeStamps", in that order; a read that fails leaves the field as it
    // was. Returns 0.
    HRESULT ReadParameterList() override;
    bool IsLocalCameraChannel() const override { return true; }

    // Store the value and write the parameter; the write's result.
    HRESULT SetMode(std::uint16_t value);
    HRESULT SetResolutionWidth(std::int32_t value);
    HRESULT SetResolutionHeight(std::int32_t value);
    std::uint16_t GetMode() const { return mode; }

    // Announces the picture data format for the current resolution.
    // messageBuffer is not used.
    HRESULT InitHardware(char16_t* messageBuffer);

    std::uint16_t mode = 0;
    std::int32_t resolutionWidth = 160;
    std::int32_t resolutionHeight = 120;
    // "timeStamps" (VT_UI1): 0 stamps a picture when the frame callback runs,
    // 1 with the time the camera took it (the sample's time, where it has one).
    bool captureTimeStamps = false;

protected:
    CVideoChannel() { maxImageSize = kMinimumPictureSize; }
};
