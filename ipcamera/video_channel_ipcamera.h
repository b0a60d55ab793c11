#pragma once

// The channel of an IP camera or video extender stream. It decides whether
// the host receives single JPEG pictures or groups of pictures (its data
// type), and owns the image sink of the current stream.

#include <cstdint>

#include "driver/video_nodes.h"

class CVideoChannelIPCamera : public CVideoChannelBase {
public:
    HRESULT ReadParameterList() override;  // "jpegQuality", "gopSize"

    virtual HRESULT PrepareAcquisition(char16_t* messageBuffer);
    virtual HRESULT StartAcquisition(char16_t* messageBuffer);
    virtual HRESULT StopAcquisition(char16_t* messageBuffer);
    virtual HRESULT FinishAcquisition(char16_t* messageBuffer);
    virtual std::int32_t GetGopSize() const { return gopSize; }

    std::int32_t gopSize = 32;  // configured frames per group of pictures
};
