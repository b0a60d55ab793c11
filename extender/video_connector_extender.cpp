#include "extender/video_connector_extender.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ipcamera/video_connector_ipcamera.h"
#include "ipcamera/video_system_ipcamera.h"

std::string CVideoConnectorVideoExtender::MakeUrl(std::uint32_t address, std::uint16_t port) {
    char dotted[260];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
                  (address >> 8) & 0xFFu, address & 0xFFu);
    char url[kStreamUrlBytes];
    std::snprintf(url, sizeof url, "udp://%s:%d", dotted, static_cast<int>(port));
    return url;
}

ffmpeg::OpenOptions CVideoConnectorVideoExtender::MakeOptions(std::uint32_t address) {
    ffmpeg::OpenOptions options = {
        {"overrun_nonfatal", "1"},  // an overflowing receive buffer does not end the stream
        {"timeout", "10000000"},    // 10 s of silence ends a read (microseconds)
        {"fpsprobesize", "50"},     // frames used to probe the frame rate
    };
    // The device streams from its own address: another sender's datagrams
    // would be decoded into the device's pictures.
    for (auto& option : CVideoConnectorIPCamera::UdpSenderOptions(address)) options.push_back(std::move(option));
    return options;
}

HRESULT CVideoConnectorVideoExtender::BuildStreamUrl(AVDictionary** options) {
    const auto* system = dynamic_cast<const CVideoSystemIPCamera*>(GetParent());
    const std::uint32_t address = system != nullptr ? system->ipAddress : 0;
    const std::string url = MakeUrl(address, streamPort);
    std::memcpy(streamUrl, url.c_str(), url.size() + 1);
    if (options != nullptr) {
        for (const auto& [name, value] : MakeOptions(address)) av_dict_set(options, name.c_str(), value.c_str(), 0);
    }
    return S_OK;
}
