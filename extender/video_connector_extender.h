#pragma once

// The connector of one video extender stream: a UDP stream on its own port.

#include <cstdint>

#include "ipcamera/video_connector_ffmpeg.h"

class CVideoConnectorVideoExtender : public CVideoConnectorFFmpeg {
public:
    explicit CVideoConnectorVideoExtender(std::uint16_t streamPort) : streamPort(streamPort) {}

    HRESULT BuildStreamUrl(AVDictionary** options) override;

    const std::uint16_t streamPort;
};
