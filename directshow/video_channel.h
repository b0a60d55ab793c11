#pragma once

// The channel of a local camera: JPEG quality, capture mode and resolution.

#include <cstdint>

#include "driver/video_nodes.h"

class CVideoChannel : public CVideoChannelBase {
public:
    // "jpegQuality", "mode", "resolutionWidth", "resolutionHeight"; a read
    // that fails leaves the field as it was.
    HRESULT ReadParameterList() override;
    bool IsLocalCameraChannel() const override { return true; }

    std::uint16_t mode = 0;
    std::int32_t resolutionWidth = 160;
    std::int32_t resolutionHeight = 120;
};
