#pragma once

// The connector of one IP camera stream: transport, port and RTSP access name
// from the configuration; the URL is built from them and the system's address
// and login.

#include <cstdint>
#include <string>

#include "ipcamera/video_connector_ffmpeg.h"

class CVideoConnectorIPCamera : public CVideoConnectorFFmpeg {
public:
    HRESULT ReadParameterList() override;
    HRESULT BuildStreamUrl(AVDictionary** options) override;

    static constexpr std::size_t kMaxAccessNameChars = 2047;

    std::int32_t transportProtocol = 1;  // 0 TCP, otherwise UDP
    std::uint16_t portNumber = 554;
    std::string accessName;              // empty: a plain TCP or UDP stream
};
