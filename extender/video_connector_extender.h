#pragma once

// The connector of one video extender stream: a UDP stream on its own port.

#include <cstdint>

#include "ipcamera/video_connector_ffmpeg.h"

class CVideoConnectorVideoExtender : public CVideoConnectorFFmpeg {
public:
    HRESULT BuildStreamUrl(AVDictionary** options) override;

    const std::uint16_t streamPort;

protected:
    // Made as platform::Finished<CVideoConnectorVideoExtender>; port 0 when
    // made outside an extender system.
    explicit CVideoConnectorVideoExtender(std::uint16_t streamPort = 0) : streamPort(streamPort) {}
};
