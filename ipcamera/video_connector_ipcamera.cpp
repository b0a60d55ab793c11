#include "ipcamera/video_connector_ipcamera.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "driver/driver_state.h"
#include "ipcamera/video_system_ipcamera.h"
#include "platform/text.h"

namespace {

constexpr const char* kSocketTimeoutUs = "10000000";  // 10 s

}  // namespace

HRESULT CVideoConnectorIPCamera::ReadParameterList() {
    VARIANT transport(VT_UI2);
    if (SUCCEEDED(ReadParameter("transportProtocol", &transport))) transportProtocol = transport.uiVal;
    VARIANT port(VT_UI2);
    if (SUCCEEDED(ReadParameter("portNumber", &port))) portNumber = port.uiVal;
    accessName.clear();
    accessNameTooLong_ = false;
    VARIANT access(VT_BSTR);
    if (SUCCEEDED(ReadParameter("accessName", &access))) {
        accessName = platform::Utf16ToUtf8(access.bstrVal);
        // A path cut short names another stream: refused, not cut.
        if (accessName.size() > kMaxAccessNameChars) {
            driver::TraceError(driver::FormatLine(
                "%s: Parameter \"accessName\" is longer than %d bytes and cannot be used",
                GetName().c_str(), static_cast<int>(kMaxAccessNameChars)));
            accessName.clear();
            accessNameTooLong_ = true;
        }
    }
    return S_OK;
}

std::string CVideoConnectorIPCamera::PercentEncode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                                (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}

const char* CVideoConnectorIPCamera::RtspSocketTimeoutOption() {
    // FFmpeg 5 renamed the RTSP socket time-out: an older name comes back
    // unused and leaves the stream with no time-out at all, and in FFmpeg 4
    // "timeout" meant a listen time-out. Ask the reader which it knows.
    const AVInputFormat* rtsp = av_find_input_format("rtsp");
    if (rtsp != nullptr && rtsp->priv_class != nullptr) {
        const AVClass* rtspClass = rtsp->priv_class;
        if (av_opt_find(&rtspClass, "stimeout", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr) {
            return "stimeout";
        }
    }
    return "timeout";
}

std::string CVideoConnectorIPCamera::MakeUrl(const StreamAddress& a) {
    const char* transport = a.transportProtocol == 0 ? "tcp" : "udp";
    char address[260];
    std::snprintf(address, sizeof address, "%u.%u.%u.%u", (a.address >> 24) & 0xFFu,
                  (a.address >> 16) & 0xFFu, (a.address >> 8) & 0xFFu, a.address & 0xFFu);
    if (!a.accessName.empty()) {
        std::string credentials;
        // FFmpeg decodes the user information once: characters with a
        // meaning in a URL reach the camera as they were typed.
        if (a.authentication) credentials = PercentEncode(a.loginName) + ":" + PercentEncode(a.password) + "@";
        return "rtsp://" + credentials + address + ":" + std::to_string(a.portNumber) + "/" + a.accessName;
    }
    return std::string(transport) + "://" + address + ":" + std::to_string(a.portNumber);
}

ffmpeg::OpenOptions CVideoConnectorIPCamera::MakeOptions(const StreamAddress& a) {
    const char* transport = a.transportProtocol == 0 ? "tcp" : "udp";
    if (!a.accessName.empty()) {
        return {{"rtsp_transport", transport}, {RtspSocketTimeoutOption(), kSocketTimeoutUs}};
    }
    ffmpeg::OpenOptions options{{"timeout", kSocketTimeoutUs}};
    if (a.transportProtocol == 1) options.emplace_back("overrun_nonfatal", "1");
    if (a.transportProtocol != 0) {
        for (auto& option : UdpSenderOptions(a.address)) options.push_back(std::move(option));
    }
    return options;
}

ffmpeg::OpenOptions CVideoConnectorIPCamera::UdpSenderOptions(std::uint32_t address) {
    // A UDP port takes datagrams from anyone: only the camera's are read.
    const bool multicast = (address >> 28) == 0xE;
    if (address == 0 || multicast) return {};
    char source[32];
    std::snprintf(source, sizeof source, "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
                  (address >> 8) & 0xFFu, address & 0xFFu);
    ffmpeg::OpenOptions options{{"sources", source}};
    // A camera on this machine reaches the port through loopback only, and
    // the system answers every 127.0.0.0/8 address from 127.0.0.1. A camera
    // elsewhere keeps the port on every address: it sends to whichever of
    // this machine's addresses (or a broadcast address) it was set up for,
    // which a port bound to one address would silently miss; the source
    // filter already keeps other senders out.
    if ((address >> 24) == 127) options.emplace_back("localaddr", "127.0.0.1");
    return options;
}

HRESULT CVideoConnectorIPCamera::BuildStreamUrl(AVDictionary** options) {
    StreamAddress a;
    a.transportProtocol = transportProtocol;
    a.portNumber = portNumber;
    a.accessName = accessName;
    if (const auto* system = dynamic_cast<const CVideoSystemIPCamera*>(GetParent())) {
        a.address = system->ipAddress;
        a.authentication = system->enableAuthentication;
        char login[CVideoSystemIPCamera::kLoginBufferBytes] = {};
        char password[CVideoSystemIPCamera::kLoginBufferBytes] = {};
        (void)system->GetLoginName(login);
        (void)system->GetPassword(password);
        a.loginName = login;
        a.password = password;
        if (a.authentication && !system->LoginTextsUsable()) {
            driver::TraceError(driver::FormatLine(
                "%s: The login name or password of the system is longer than %d bytes",
                GetName().c_str(), static_cast<int>(CVideoSystemIPCamera::kMaxLoginChars)));
            return E_FAIL;
        }
    }
    if (accessNameTooLong_) {
        driver::TraceError(driver::FormatLine("%s: No stream URL: the access name is too long",
                                              GetName().c_str()));
        return E_FAIL;
    }
    if (a.authentication && !a.accessName.empty() && a.loginName.find(':') != std::string::npos) {
        driver::TraceError(driver::FormatLine(
            "%s: The login name contains ':', which the camera's authentication cannot carry "
            "(Basic and Digest take the first ':' as the end of the name)",
            GetName().c_str()));
        return E_FAIL;
    }
    const std::string url = MakeUrl(a);
    if (url.size() >= kStreamUrlBytes) {
        driver::TraceError(driver::FormatLine("%s: The stream URL is longer than %d bytes",
                                              GetName().c_str(), static_cast<int>(kStreamUrlBytes - 1)));
        return E_FAIL;
    }
    std::memcpy(streamUrl, url.c_str(), url.size() + 1);
    if (options != nullptr) {
        for (const auto& [name, value] : MakeOptions(a)) av_dict_set(options, name.c_str(), value.c_str(), 0);
    }
    return S_OK;
}
