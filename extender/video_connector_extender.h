#pragma once

// The connector of one video extender stream: the device sends it as UDP to
// this connector's own port. Everything after the opening is the FFmpeg
// connector's; this class only gives the URL and the open options.

#include <cstdint>
#include <string>

#include "ffmpeg/input.h"
#include "ipcamera/video_connector_ffmpeg.h"

class CVideoConnectorVideoExtender : public CVideoConnectorFFmpeg {
public:
    // "udp://A.B.C.D:PORT" from the parent system's ipAddress (0.0.0.0 when
    // the parent is no IP camera system) and the stream port; with options,
    // overrun_nonfatal 1, timeout 10 s and fpsprobesize 50, and the options
    // that read the port's datagrams from the device's address only (see
    // CVideoConnectorIPCamera::UdpSenderOptions). Returns 0.
    // Initialisation thread.
    HRESULT BuildStreamUrl(AVDictionary** options) override;

    std::uint16_t GetStreamPort() const { return streamPort; }

    // BuildStreamUrl's rule for an address (host byte order) and a port.
    static std::string MakeUrl(std::uint32_t address, std::uint16_t port);
    static ffmpeg::OpenOptions MakeOptions(std::uint32_t address);

    const std::uint16_t streamPort;

protected:
    // Made as platform::Finished<CVideoConnectorVideoExtender>; port 0 when
    // made outside an extender system.
    explicit CVideoConnectorVideoExtender(std::uint16_t streamPort = 0) : streamPort(streamPort) {}
};
