#pragma once

// The host's own view of a configuration file, read and written with the
// host library so that the format is always the library's. The tree is made
// of the library's plain node classes: the host reads names, ids, data types
// and status, and never runs driver code on it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorapi/quorapi.h"
#include "video_acquisition/driver.h"

namespace vacq {

// The identity of the video acquisition driver's configuration files.
inline constexpr const char* kDriverIdentityGuid = VACQ_DRIVER_IDENTITY_GUID;

// A configuration whose factory makes plain CQuorSystem, CQuorConnector and
// CQuorPacket nodes. Host thread only.
class HostConfiguration : public CQuorConfiguration {
public:
    CNode* CreateChildNode(std::uint16_t type, std::uint16_t subtype) override;
};

// One channel (packet) of a configuration.
struct ChannelInfo {
    std::int32_t packetId = 0;
    std::string name;            // UTF-8, as in the file
    std::uint16_t dataType = 0;  // ET_DATA_TYPE
    bool active = true;          // the channel and every node above it are active
    bool available = true;       // no node from its system down has the error status
    double sampleRate = 0.0;     // Hz; 0 when unknown
    std::int32_t width = 0;      // "resolutionWidth"; 0 when absent
    std::int32_t height = 0;     // "resolutionHeight"; 0 when absent
    // What the driver announced for a motion channel: codec (ET_MotionCodecId)
    // and the codec's extra data.
    std::int32_t codecId = 0;
    std::vector<std::uint8_t> extraData;
    // The nodes above it, as the driver names them in its trace and messages.
    std::string connectorName;   // empty for a channel directly below its system
    std::string systemName;
    bool captureStamps = false;  // "timeStamps" 1: stamped with the capture time
};

// The status code a node gets when it cannot work ("System is not available").
inline constexpr std::int32_t kErrorStatusCode = 3;

// Every packet of the tree, in tree order.
std::vector<ChannelInfo> ListChannels(const CNode& root);

// One line per node, indented by depth: id, kind, name, type codes, active
// flag and status when one is set.
std::vector<std::string> DescribeTree(const CNode& root);

// What detection made of one system: its identity and its channels' video
// settings, as far as the file holds them.
struct ChannelSummary {
    std::int32_t packetId = 0;
    std::string name;
    std::int32_t width = 0;   // "resolutionWidth"; 0 when absent
    std::int32_t height = 0;  // "resolutionHeight"; 0 when absent
    double sampleRate = 0.0;  // Hz
};
struct SystemSummary {
    std::uint32_t id = 0;
    std::string name;
    std::string identity;  // "uniqueIdString"; empty when absent or empty
    std::vector<ChannelSummary> channels;
};

// Every system of the configuration, in tree order.
std::vector<SystemSummary> ListSystems(const CNode& root);

// Writes a configuration without systems. Returns the library's result.
HRESULT WriteEmptyConfiguration(const std::string& path);

// Writes an example: one IP camera system at 127.0.0.1 with one stream
// connector (TCP, port kExamplePort) and one picture channel.
inline constexpr std::uint16_t kExamplePort = 8554;
HRESULT WriteExampleConfiguration(const std::string& path);

// An IP camera as a URL gives it: rtsp://[user[:password]@]host[:port]/path,
// tcp://host:port or udp://host:port.
struct CameraUrl {
    std::uint32_t address = 0;       // IPv4, most significant byte first in dotted form
    std::uint16_t port = 0;
    std::uint16_t transport = 0;     // 0 TCP, 1 UDP (RTSP: the transport of its RTP)
    std::string accessName;          // RTSP path without the leading '/'; empty otherwise
    bool authentication = false;
    std::string loginName;           // percent-decoded
    std::string password;            // percent-decoded
};

// Takes a URL apart; a host name is resolved once (IPv4). False with the
// reason in error when it cannot be used.
[[nodiscard]] bool ParseCameraUrl(const std::string& url, CameraUrl* camera, std::string* error);

struct IpCameraSettings {
    std::string name;        // of the system; connector and channel are named after it
    bool motion = false;     // groups of pictures instead of single pictures
    std::uint32_t gopSize = 32;
    bool automaticSampleRate = false;
    bool jpegAsSent = false;  // MJPEG pictures handed on as the camera sent them
    bool captureStamps = true;  // "timeStamps" 1 (capture time), else 0 (arrival)
    // "pictureQuality" (VT_UI1): the JPEG quality of the pictures (IJG 1-100);
    // unset: the parameter is not written and the driver's fixed quantiser stays.
    std::optional<std::uint8_t> pictureQuality;
};

// Adds an IP camera system with one connector and one channel to the
// configuration at path and saves it; the file is unchanged on failure. A
// configuration that holds a password is readable by its owner only.
HRESULT AddIpCamera(const std::string& path, const CameraUrl& camera, const IpCameraSettings& settings,
                    std::string* error);

// An IPv4 address or host name, resolved once. False with the reason in
// error when there is none.
[[nodiscard]] bool ParseIpv4Host(const std::string& host, std::uint32_t* address, std::string* error);

struct ExtenderSettings {
    std::string name;              // of the system; connectors and channels are numbered after it
    std::uint32_t deviceAddress = 0;
    int streams = 1;               // stream connectors, each with one channel
    bool motion = false;           // groups of pictures instead of single pictures
    std::uint32_t gopSize = 32;
    bool captureStamps = true;     // "timeStamps" 1 (capture time), else 0 (arrival)
    // Ports of the device and the first stream port; unset: the driver's defaults.
    std::optional<std::uint16_t> descriptionPort;
    std::optional<std::uint16_t> commandPort;
    std::optional<std::uint16_t> firstStreamPort;
};

// Adds a video extender system at the device address with one stream
// connector and channel per stream to the configuration at path and saves
// it; the file is unchanged on failure. The streams are received from the
// device's address too.
HRESULT AddExtender(const std::string& path, const ExtenderSettings& settings, std::string* error);

// Writes "timeStamps" (VT_UI1) = mode on every channel of the systems whose
// ids are not listed, and saves; the file is unchanged on failure.
HRESULT SetNewChannelTimeStamps(const std::string& path, const std::vector<std::uint32_t>& oldSystemIds,
                                std::uint8_t mode, std::string* error);

}  // namespace vacq
