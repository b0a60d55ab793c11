#pragma once

// The connector of one IP camera stream: transport, port and RTSP access name
// from the configuration; the URL and the FFmpeg open options are built from
// them and from the system's address and login.

#include <cstdint>
#include <string>

#include "ffmpeg/input.h"
#include "ipcamera/video_connector_ffmpeg.h"

class CVideoConnectorIPCamera : public CVideoConnectorFFmpeg {
public:
    HRESULT ReadParameterList() override;
    // E_FAIL (with an error trace) for texts that cannot make a working URL:
    // an access name longer than its field, a login name with ':' (which no
    // HTTP-style authentication can carry), login texts the system refused.
    HRESULT BuildStreamUrl(AVDictionary** options) override;

    // The URL and options for the given values; BuildStreamUrl's rule.
    struct StreamAddress {
        std::uint32_t address = 0;
        bool authentication = false;
        std::string loginName;
        std::string password;
        std::int32_t transportProtocol = 1;
        std::uint16_t portNumber = 554;
        std::string accessName;
    };
    static std::string MakeUrl(const StreamAddress& address);
    static ffmpeg::OpenOptions MakeOptions(const StreamAddress& address);
    // The options that tie a UDP reading port to its one sender at address
    // (host byte order): "sources" drops every other sender's datagrams, and
    // for a sender on this machine (127.0.0.0/8) "localaddr" 127.0.0.1 binds
    // the port to loopback, where no other host can reach it. Nothing for
    // address 0 or a group address (the camera is not the group's sender).
    static ffmpeg::OpenOptions UdpSenderOptions(std::uint32_t address);
    // The RTSP reader's name for its socket time-out in this FFmpeg:
    // "stimeout" where the reader still knows it, else "timeout".
    static const char* RtspSocketTimeoutOption();
    // Percent-encodes everything but the unreserved characters of a URL.
    static std::string PercentEncode(const std::string& text);

    static constexpr std::size_t kMaxAccessNameChars = 2047;

    std::int32_t transportProtocol = 1;  // 0 TCP, otherwise UDP
    std::uint16_t portNumber = 554;
    std::string accessName;              // empty: a plain TCP or UDP stream

protected:
    CVideoConnectorIPCamera() = default;

private:
    bool accessNameTooLong_ = false;
};
