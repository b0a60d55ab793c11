#include "rtsp_server.h"

#include <unistd.h>

#include <charconv>

namespace peers {
namespace {

constexpr const char* kPasswordVariable = "VACQ_PEER_RTSP_PASSWORD";

}  // namespace

std::string PercentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(kHex[c >> 4]);
            encoded.push_back(kHex[c & 0x0F]);
        }
    }
    return encoded;
}

RtspServer::RtspServer(RtspServerOptions options) : options_(std::move(options)) {}

RtspServer::~RtspServer() {
    Stop();
}

std::string RtspServer::ScriptPath() {
    return PEERS_SOURCE_DIR "/rtsp_server.py";
}

void RtspServer::Start(std::chrono::milliseconds readyTimeout) {
    Stop();
    if (access(kPython, X_OK) != 0)
        throw PeerError(std::string("RTSP server: ") + kPython +
                        " is missing (Debian packages python3, python3-gi: make deps)");
    const std::string script = ScriptPath();
    if (access(script.c_str(), R_OK) != 0) throw PeerError("RTSP server: script " + script + " is missing");

    std::string methods;
    if (options_.basicAuth) methods = "basic";
    if (options_.digestAuth) methods += methods.empty() ? "digest" : ",digest";
    if (methods.empty()) throw PeerError("RTSP server: offer Basic or Digest authentication, or both");

    // -u: the READY line must not wait in a buffer; faulthandler: a crash
    // leaves its Python stack in the output.
    child_.Start({kPython, "-u", "-X", "faulthandler", script, "--port", std::to_string(options_.port), "--width",
                  std::to_string(options_.width), "--height", std::to_string(options_.height), "--rate",
                  std::to_string(options_.rateHz), "--gop", std::to_string(options_.gopSize), "--user",
                  options_.user, "--password-env", kPasswordVariable, "--auth-methods", methods,
                  "--relay-port", std::to_string(options_.relayPort)},
                 {std::string(kPasswordVariable) + "=" + options_.password,
                  // GStreamer's warnings and errors land in Output(), for a failing test to show.
                  "GST_DEBUG=2", "GST_DEBUG_NO_COLOR=1"});
    const std::string line = child_.WaitForLine(
        [](std::string_view l) { return l.starts_with("READY ") || l.starts_with("FAILED"); }, readyTimeout,
        "the RTSP server's READY line");
    int port = 0;
    const char* first = line.data() + 6;
    const char* last = line.data() + line.size();
    if (!line.starts_with("READY ") || std::from_chars(first, last, port).ec != std::errc() || port <= 0 ||
        port > 65535) {
        child_.Stop();
        throw PeerError("RTSP server did not start: " + line + "\n" + child_.OutputTail());
    }
    options_.port = static_cast<std::uint16_t>(port);
    const std::size_t silent = line.find(" SILENT ");
    int silentPort = 0;
    if (silent != std::string::npos) (void)std::from_chars(line.data() + silent + 8, last, silentPort);
    silentPort_ = static_cast<std::uint16_t>(silentPort);
}

bool RtspServer::Stop(std::chrono::milliseconds grace) {
    return child_.Stop(grace);
}

bool RtspServer::Running() {
    return child_.Running();
}

std::string RtspServer::Url(std::string_view path) const {
    return "rtsp://127.0.0.1:" + std::to_string(options_.port) + std::string(path);
}

std::string RtspServer::Url(std::string_view path, std::string_view user, std::string_view password) const {
    return "rtsp://" + PercentEncode(user) + ":" + PercentEncode(password) + "@127.0.0.1:" +
           std::to_string(options_.port) + std::string(path);
}

}  // namespace peers
