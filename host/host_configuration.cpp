/*
 * Reads, creates and changes the driver configuration, a tree of systems, connectors and packets,
 * where a packet is a channel. The listing functions walk a loaded tree recursively and flatten it
 * into records or text lines without changing it. The writing functions either build a new tree
 * and save it, or go through ChangeConfiguration, which loads a file, applies one change and saves
 * it. ParseCameraUrl turns a URL into the address, port, transport and login that AddIpCamera then
 * writes as node parameters. The node classes here decide which kind of child a parent creates, so
 * both loading and adding depend on them.
 */
#include "host/host_configuration.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netdb.h>

#include <charconv>
#include <functional>
#include <new>

#include "platform/text.h"

namespace vacq {
namespace {

// Node subtypes of the video driver the example uses.
constexpr std::uint16_t kIpCameraSubtype = 3;         // IP camera system and connector
// Channels under an extender's connectors are created with this subtype too, through
// AddStreamChannel.
constexpr std::uint16_t kIpCameraChannelSubtype = 2;  // IP camera channel
constexpr std::uint16_t kExtenderSubtype = 807;       // video extender system and stream connector
// Addresses are kept as numbers in host byte order, the form ResolveIpv4 also returns.
constexpr std::uint32_t kLoopbackAddress = 0x7F000001;  // 127.0.0.1
constexpr std::uint16_t kTransportTcp = 0;
constexpr std::uint8_t kExampleJpegQuality = 50;

class HostPacket : public CQuorPacket {};

// Connectors hold channels whatever type code they are asked with, as the
// driver's connectors do.
class HostConnector : public CQuorConnector {
public:
    // Returns null when memory runs out instead of throwing; the functions that add nodes check
    // for null and report E_OUTOFMEMORY.
    CNode* CreateChildNode(std::uint16_t, std::uint16_t) override {
        return new (std::nothrow) HostPacket();
    }
};

// A system can hold connectors and also packets directly. Other type codes get no node.
class HostSystem : public CQuorSystem {
public:
    CNode* CreateChildNode(std::uint16_t type, std::uint16_t) override {
        if (type == NT_CONNECTOR) return new (std::nothrow) HostConnector();
        if (type == NT_PACKET) return new (std::nothrow) HostPacket();
        return nullptr;
    }
};

// Walks the tree depth first and adds one record per packet. The active and available flags are
// narrowed on the way down: a channel counts as active only when it and the nodes above it are, so
// one inactive system turns off its whole branch. The names of the nearest system and connector
// travel down the same way.
void CollectChannels(const CNode& node, bool active, bool available, std::vector<ChannelInfo>* channels,
                     const std::string& systemName = std::string(), const std::string& connectorName = std::string()) {
    // A node of none of the three kinds is the configuration itself, whose own activity and status
    // do not count for its channels.
    const bool root = dynamic_cast<const CSystem*>(&node) == nullptr &&
                      dynamic_cast<const CConnector*>(&node) == nullptr &&
                      dynamic_cast<const CPacket*>(&node) == nullptr;
    if (!root) {
        active = active && node.IsActive();
        // Only the error status makes a branch unavailable; other status codes leave it available.
        available = available && node.GetStatusCode() != kErrorStatusCode;
    }
    if (const auto* packet = dynamic_cast<const CPacket*>(&node)) {
        ChannelInfo channel;
        channel.packetId = static_cast<std::int32_t>(packet->GetId());
        channel.name = packet->GetName();
        channel.dataType = packet->GetDataType();
        channel.active = active;
        channel.available = available;
        if (const auto* quor = dynamic_cast<const CQuorNode*>(&node)) {
            // The variant is given its type before the read. A parameter that cannot be read
            // leaves the record's default in place.
            VARIANT width(VT_I4);
            if (SUCCEEDED(quor->ReadParameter("resolutionWidth", &width))) channel.width = width.lVal;
            VARIANT height(VT_I4);
            if (SUCCEEDED(quor->ReadParameter("resolutionHeight", &height))) channel.height = height.lVal;
            channel.sampleRate = quor->GetSampleRate();
            VARIANT stamps(VT_UI1);
            // Only the value 1 counts as capture stamps; a different mode reads as false.
            if (SUCCEEDED(quor->ReadParameter("timeStamps", &stamps))) channel.captureStamps = stamps.bVal == 1;
        }
        channel.systemName = systemName;
        channel.connectorName = connectorName;
        const DataFormat& format = packet->GetDataFormat();
        // For motion video the data format fills in a width or height that is still zero; a size
        // from the parameters wins. Codec and extra data come from the format alone.
        if (format.dataType == DT_MOTION_VIDEO) {
            if (channel.width == 0) channel.width = format.width;
            if (channel.height == 0) channel.height = format.height;
            channel.codecId = format.codecId;
            channel.extraData = format.extraData;
        }
        channels->push_back(channel);
    }
    const bool system = dynamic_cast<const CSystem*>(&node) != nullptr;
    const bool connector = dynamic_cast<const CConnector*>(&node) != nullptr;
    for (std::uint16_t i = 0; i < node.GetChildNodeCount(); ++i) {
        if (const CNode* child = node.GetChildNode(i)) {
            // A system or connector passes on its own name in place of the one it was given; other
            // nodes pass on what they received.
            CollectChannels(*child, active, available, channels, system ? node.GetName() : systemName,
                            connector ? node.GetName() : connectorName);
        }
    }
}

const char* KindOf(const CNode& node) {
    if (dynamic_cast<const CPacket*>(&node) != nullptr) return "channel";
    if (dynamic_cast<const CConnector*>(&node) != nullptr) return "connector";
    if (dynamic_cast<const CSystem*>(&node) != nullptr) return "system";
    return "configuration";
}

// Adds a line for the node, then the lines of its children, indented by two more spaces. An
// inactive system might read: system 5 "Gate" (type 1, subtype 3, inactive): status 7 "no answer".
void Describe(const CNode& node, int depth, std::vector<std::string>* lines) {
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    if (depth == 0) {
        line += "configuration";
    } else {
        line += std::string(KindOf(node)) + " " + std::to_string(node.GetId()) + " \"" +
                node.GetName() + "\" (type " + std::to_string(node.GetType()) + ", subtype " +
                std::to_string(node.GetSubtype());
        if (const auto* packet = dynamic_cast<const CPacket*>(&node)) {
            line += ", data type " + std::to_string(packet->GetDataType());
        }
        // Closes the bracket opened above, after the data type that only packets add.
        line += node.IsActive() ? ")" : ", inactive)";
    }
    // A healthy node without a text gets no status part. A text alone is enough to show it, then
    // with status 0.
    if (node.GetStatusCode() != 0 || !node.GetStatusText().empty()) {
        line += ": status " + std::to_string(node.GetStatusCode());
        if (!node.GetStatusText().empty()) line += " \"" + node.GetStatusText() + "\"";
    }
    lines->push_back(line);
    for (std::uint16_t i = 0; i < node.GetChildNodeCount(); ++i) {
        if (const CNode* child = node.GetChildNode(i)) Describe(*child, depth + 1, lines);
    }
}

// The shorter form of CollectChannels for ListSystems: it keeps neither state nor parent names,
// and the size comes from the parameters alone.
void CollectChannelSummaries(const CNode& node, std::vector<ChannelSummary>* channels) {
    if (const auto* packet = dynamic_cast<const CPacket*>(&node)) {
        ChannelSummary channel;
        channel.packetId = static_cast<std::int32_t>(packet->GetId());
        channel.name = packet->GetName();
        if (const auto* quor = dynamic_cast<const CQuorNode*>(&node)) {
            VARIANT width(VT_I4);
            if (SUCCEEDED(quor->ReadParameter("resolutionWidth", &width))) channel.width = width.lVal;
            VARIANT height(VT_I4);
            if (SUCCEEDED(quor->ReadParameter("resolutionHeight", &height))) channel.height = height.lVal;
            channel.sampleRate = quor->GetSampleRate();
        }
        channels->push_back(channel);
    }
    for (std::uint16_t i = 0; i < node.GetChildNodeCount(); ++i) {
        if (const CNode* child = node.GetChildNode(i)) CollectChannelSummaries(*child, channels);
    }
}

}  // namespace

// Whatever type is asked for, a child of the configuration is a system.
CNode* HostConfiguration::CreateChildNode(std::uint16_t, std::uint16_t) {
    return new (std::nothrow) HostSystem();
}

std::vector<ChannelInfo> ListChannels(const CNode& root) {
    std::vector<ChannelInfo> channels;
    // Both flags start as true because the configuration narrows neither; the first system below
    // it is the first to do so.
    CollectChannels(root, true, true, &channels);
    return channels;
}

std::vector<std::string> DescribeTree(const CNode& root) {
    std::vector<std::string> lines;
    Describe(root, 0, &lines);
    return lines;
}

// Only direct children of the root count as systems. Channels at any depth below one are gathered
// into a single flat list for it.
std::vector<SystemSummary> ListSystems(const CNode& root) {
    std::vector<SystemSummary> systems;
    for (std::uint16_t i = 0; i < root.GetChildNodeCount(); ++i) {
        const CNode* node = root.GetChildNode(i);
        if (node == nullptr) continue;
        SystemSummary system;
        system.id = node->GetId();
        system.name = node->GetName();
        if (const auto* quor = dynamic_cast<const CQuorNode*>(node)) {
            VARIANT identity(VT_BSTR);
            // A system whose identity cannot be read is still listed, with the identity left at
            // its default.
            if (SUCCEEDED(quor->ReadParameter("uniqueIdString", &identity))) {
                system.identity = platform::Utf16ToUtf8(identity.bstrVal);
            }
        }
        CollectChannelSummaries(*node, &system.channels);
        systems.push_back(std::move(system));
    }
    return systems;
}

// Saves a configuration without systems. It carries the same driver identity that
// ChangeConfiguration passes when loading, so that systems can be added to the file later.
HRESULT WriteEmptyConfiguration(const std::string& path) {
    HostConfiguration configuration;
    configuration.SetDriverGuid(kDriverIdentityGuid);
    return configuration.Save(path);
}

// Builds one system with one connector and one channel, and saves only when the three nodes exist.
// A failure before that leaves a file already at path as it was.
HRESULT WriteExampleConfiguration(const std::string& path) {
    HostConfiguration configuration;
    configuration.SetDriverGuid(kDriverIdentityGuid);

    // The cast of a null pointer is null, so one check covers both a node that was not made and
    // one of another class.
    auto* system = dynamic_cast<CQuorNode*>(configuration.AddSystem(NT_SYSTEM, kIpCameraSubtype));
    if (system == nullptr) return E_OUTOFMEMORY;
    system->SetName("IP camera");
    VARIANT address(VT_UI4);
    address.ulVal = kLoopbackAddress;
    (void)system->WriteParameter("ipAddress", address);

    auto* connector = dynamic_cast<CQuorNode*>(system->AddChildNode(NT_CONNECTOR, kIpCameraSubtype));
    if (connector == nullptr) return E_OUTOFMEMORY;
    connector->SetName("Stream");
    // TCP, so that a camera that is not there is reported at once rather
    // than after the stream's time-out.
    VARIANT transport(VT_UI2);
    transport.uiVal = kTransportTcp;
    (void)connector->WriteParameter("transportProtocol", transport);
    VARIANT port(VT_UI2);
    port.uiVal = kExamplePort;
    (void)connector->WriteParameter("portNumber", port);

    auto* packet = dynamic_cast<CPacket*>(connector->AddChildNode(NT_PACKET, kIpCameraChannelSubtype));
    if (packet == nullptr) return E_OUTOFMEMORY;
    packet->SetName("Picture");
    // The example records single pictures, not groups of pictures.
    packet->SetDataType(DT_PICTURE_DYNAMIC);
    VARIANT quality(VT_UI1);
    quality.bVal = kExampleJpegQuality;
    (void)packet->WriteParameter("jpegQuality", quality);

    return configuration.Save(path);
}

namespace {

// The value of one hex digit in either case, or -1 for another character.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns %XX into the byte it stands for: %40 gives 4 * 16 + 0 = 64, the character @. A plus sign
// stays a plus sign. After a false return, out may hold the part decoded so far.
bool PercentDecode(const std::string& text, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        // Two digits must follow the percent sign. For the text "%4", i + 2 is 2 and the size is
        // 2, so it is refused before the reads below go past the end.
        if (i + 2 >= text.size()) return false;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        *out += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own step moves past the percent sign.
        i += 2;
    }
    return true;
}

bool ResolveIpv4(const std::string& host, std::uint32_t* address) {
    if (host.empty()) return false;
    in_addr numeric{};
    if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
        *address = ntohl(numeric.s_addr);
        return true;
    }
    addrinfo hints{};
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid. The first address
    // found is used.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    *address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return true;
}

}  // namespace

bool ParseIpv4Host(const std::string& host, std::uint32_t* address, std::string* error) {
    if (ResolveIpv4(host, address)) return true;
    *error = "cannot find an IPv4 address for the host \"" + host + "\"";
    return false;
}

bool ParseCameraUrl(const std::string& url, CameraUrl* camera, std::string* error) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        *error = "the URL has no scheme (rtsp://, tcp:// or udp://)";
        return false;
    }
    const std::string scheme = url.substr(0, schemeEnd);
    CameraUrl result;
    // Zero means that the scheme has no default and the URL must name a port.
    std::uint16_t defaultPort = 0;
    if (scheme == "rtsp") {
        defaultPort = 554;
        // Transport 0 is TCP, the same value as kTransportTcp, and 1 is UDP. The number goes
        // unchanged into the connector's transportProtocol parameter.
        result.transport = 0;
    } else if (scheme == "tcp") {
        result.transport = 0;
    } else if (scheme == "udp") {
        result.transport = 1;
    } else {
        *error = "unknown scheme \"" + scheme + "\" (rtsp, tcp or udp)";
        return false;
    }
    std::string rest = url.substr(schemeEnd + 3);
    const std::size_t slash = rest.find('/');
    // Without a slash the position is npos, and substr then takes the whole rest as the authority.
    std::string authority = rest.substr(0, slash);
    // The path is kept without its leading slash; further slashes and a query stay in it.
    if (slash != std::string::npos) result.accessName = rest.substr(slash + 1);
    if (scheme == "rtsp" && result.accessName.empty()) {
        *error = "an RTSP URL needs the stream's path (rtsp://host:port/path)";
        return false;
    }
    if (scheme != "rtsp" && (!result.accessName.empty() || slash != std::string::npos)) {
        *error = "a " + scheme + " URL has no path (" + scheme + "://host:port)";
        return false;
    }
    // The user information ends at the last '@' before the path.
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
        if (scheme != "rtsp") {
            *error = "only RTSP URLs carry a login";
            return false;
        }
        const std::string userInfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // The first colon ends the login name, so a password may contain colons, while a colon in
        // the name has to be written as %3A.
        const std::size_t colon = userInfo.find(':');
        // Decoding comes after the split, so an encoded colon or @ is not mistaken for a
        // separator. Without a colon the whole text is the name and the password stays unset.
        if (!PercentDecode(userInfo.substr(0, colon), &result.loginName) ||
            (colon != std::string::npos && !PercentDecode(userInfo.substr(colon + 1), &result.password))) {
            *error = "the login in the URL has a broken percent-encoding";
            return false;
        }
        result.authentication = true;
    }
    std::string host = authority;
    result.port = defaultPort;
    if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        const std::string portText = authority.substr(colon + 1);
        unsigned port = 0;
        // Parsing into a wider type lets 70000 be caught by the range check instead of wrapping.
        // The end pointer must reach the end of the text, which refuses 80a; an empty text or a
        // sign is refused by from_chars itself.
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
            *error = "the port \"" + portText + "\" is not a number from 1 to 65535";
            return false;
        }
        result.port = static_cast<std::uint16_t>(port);
    }
    // Port 0 was refused above when written out, so this is reached only by a tcp or udp URL that
    // names no port.
    if (result.port == 0) {
        *error = "a " + scheme + " URL needs a port (" + scheme + "://host:port)";
        return false;
    }
    // Resolving comes last because it may ask the name service; a malformed URL has failed by now
    // without that wait.
    if (!ParseIpv4Host(host, &result.address, error)) return false;
    *camera = result;
    return true;
}

namespace {

// Loads the configuration at path, lets change add to it and saves it; the
// file is not written when loading or the change fails.
HRESULT ChangeConfiguration(const std::string& path, std::string* error,
                            const std::function<HRESULT(HostConfiguration&)>& change) {
    HostConfiguration configuration;
    // The expected driver identity goes along with the path, the same one that the functions
    // creating a file set.
    HRESULT result = configuration.Load(path, kDriverIdentityGuid);
    if (FAILED(result)) {
        *error = "cannot load \"" + path + "\"";
        return result;
    }
    result = change(configuration);
    if (FAILED(result)) return result;
    result = configuration.Save(path);
    if (FAILED(result)) *error = "cannot save \"" + path + "\"";
    return result;
}

// The channel of a stream connector: single pictures or groups of pictures
// of a 25 fps stream at the example's JPEG quality. Null when it cannot be made.
CPacket* AddStreamChannel(CQuorNode& connector, const std::string& name, bool motion, std::uint32_t gopSize,
                          bool captureStamps) {
    // The cast also gives null when no node was made, which the callers turn into E_OUTOFMEMORY.
    auto* packet = dynamic_cast<CPacket*>(connector.AddChildNode(NT_PACKET, kIpCameraChannelSubtype));
    if (packet == nullptr) return nullptr;
    packet->SetName(name);
    packet->SetDataType(motion ? DT_MOTION_VIDEO : DT_PICTURE_DYNAMIC);
    (void)packet->SetSampleRate(25.0, 0);
    VARIANT quality(VT_UI1);
    quality.bVal = kExampleJpegQuality;
    (void)packet->WriteParameter("jpegQuality", quality);
    VARIANT gop(VT_UI4);
    // Written for single pictures too, whatever motion says.
    gop.ulVal = gopSize;
    (void)packet->WriteParameter("gopSize", gop);
    VARIANT stamps(VT_UI1);
    // CollectChannels reads this value back and takes 1 as capture stamps.
    stamps.bVal = captureStamps ? 1 : 0;
    (void)packet->WriteParameter("timeStamps", stamps);
    // Handed back so that the caller can add parameters of its own, as AddIpCameraNodes does.
    return packet;
}

// Adds one system, one connector and one channel. Address and login belong to the system,
// transport, port and path to the connector, and picture settings to the channel. It only changes
// the tree in memory; ChangeConfiguration saves it when S_OK comes back.
HRESULT AddIpCameraNodes(HostConfiguration& configuration, const CameraUrl& camera,
                         const IpCameraSettings& settings) {
    auto* system = dynamic_cast<CQuorNode*>(configuration.AddSystem(NT_SYSTEM, kIpCameraSubtype));
    if (system == nullptr) return E_OUTOFMEMORY;
    system->SetName(settings.name);
    VARIANT address(VT_UI4);
    address.ulVal = camera.address;
    (void)system->WriteParameter("ipAddress", address);
    // Without a login in the URL none of the three login parameters is written.
    if (camera.authentication) {
        VARIANT on(VT_BOOL);
        on.boolVal = VARIANT_TRUE;
        (void)system->WriteParameter("enableAuthentication", on);
        VARIANT login(VT_BSTR);
        login.bstrVal = platform::Utf8ToUtf16(camera.loginName);
        (void)system->WriteParameter("loginName", login);
        VARIANT password(VT_BSTR);
        password.bstrVal = platform::Utf8ToUtf16(camera.password);
        (void)system->WriteParameter("password", password);
    }
    // Written only when wanted; otherwise the parameter is left as the new node has it. The same
    // holds for jpegAsSent below.
    if (settings.automaticSampleRate) {
        VARIANT on(VT_BOOL);
        on.boolVal = VARIANT_TRUE;
        (void)system->WriteParameter("automaticSampleRate", on);
    }

    auto* connector = dynamic_cast<CQuorNode*>(system->AddChildNode(NT_CONNECTOR, kIpCameraSubtype));
    if (connector == nullptr) return E_OUTOFMEMORY;
    connector->SetName(settings.name + " stream");
    VARIANT transport(VT_UI2);
    transport.uiVal = camera.transport;
    (void)connector->WriteParameter("transportProtocol", transport);
    VARIANT port(VT_UI2);
    port.uiVal = camera.port;
    (void)connector->WriteParameter("portNumber", port);
    // Empty for tcp and udp cameras, as ParseCameraUrl accepts a path for rtsp only.
    if (!camera.accessName.empty()) {
        VARIANT access(VT_BSTR);
        access.bstrVal = platform::Utf8ToUtf16(camera.accessName);
        (void)connector->WriteParameter("accessName", access);
    }

    CPacket* packet = AddStreamChannel(*connector, settings.name + " video", settings.motion, settings.gopSize,
                                       settings.captureStamps);
    if (packet == nullptr) return E_OUTOFMEMORY;
    if (settings.jpegAsSent) {
        VARIANT on(VT_BOOL);
        on.boolVal = VARIANT_TRUE;
        (void)packet->WriteParameter("jpegAsSent", on);
    }
    // An optional setting apart from jpegQuality, which AddStreamChannel has already set to the
    // fixed value.
    if (settings.pictureQuality) {
        VARIANT quality(VT_UI1);
        quality.bVal = *settings.pictureQuality;
        (void)packet->WriteParameter("pictureQuality", quality);
    }
    return S_OK;
}

// Adds one system for the device and below it one connector per stream, each with a single
// channel.
HRESULT AddExtenderNodes(HostConfiguration& configuration, const ExtenderSettings& settings) {
    auto* system = dynamic_cast<CQuorNode*>(configuration.AddSystem(NT_SYSTEM, kExtenderSubtype));
    if (system == nullptr) return E_OUTOFMEMORY;
    system->SetName(settings.name);
    VARIANT address(VT_UI4);
    address.ulVal = settings.deviceAddress;
    // The streams come from the device: both addresses are the device's.
    (void)system->WriteParameter("ipAddress", address);
    (void)system->WriteParameter("deviceAddress", address);
    // The table points at the optional settings, so one loop can write those that are set.
    const std::pair<const char*, const std::optional<std::uint16_t>*> ports[] = {
        {"descriptionPort", &settings.descriptionPort},
        {"commandPort", &settings.commandPort},
        {"firstStreamPort", &settings.firstStreamPort}};
    for (const auto& [name, value] : ports) {
        // A port that was not given is not written, and the node keeps what it has.
        if (!value->has_value()) continue;
        VARIANT port(VT_UI2);
        // The first star follows the table's pointer, the second takes the number out of the
        // optional.
        port.uiVal = **value;
        (void)system->WriteParameter(name, port);
    }

    // Streams are numbered from 1: the name Wall with two streams gives the connectors "Wall
    // stream 1" and "Wall stream 2" with the channels "Wall video 1" and "Wall video 2". With zero
    // streams the system stands alone.
    for (int stream = 1; stream <= settings.streams; ++stream) {
        const std::string number = std::to_string(stream);
        auto* connector = dynamic_cast<CQuorNode*>(system->AddChildNode(NT_CONNECTOR, kExtenderSubtype));
        if (connector == nullptr) return E_OUTOFMEMORY;
        connector->SetName(settings.name + " stream " + number);
        if (AddStreamChannel(*connector, settings.name + " video " + number, settings.motion, settings.gopSize,
                             settings.captureStamps) ==
            nullptr) {
            // Nodes added so far exist only in memory, so stopping halfway leaves the file as it
            // was.
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

}  // namespace

// The password stands in the file in the clear: the host library saves a
// file that holds one for its owner alone, from the first byte written on.
HRESULT AddIpCamera(const std::string& path, const CameraUrl& camera, const IpCameraSettings& settings,
                    std::string* error) {
    // Capturing by reference works because ChangeConfiguration calls the function before it
    // returns and does not keep it.
    return ChangeConfiguration(path, error, [&](HostConfiguration& configuration) {
        return AddIpCameraNodes(configuration, camera, settings);
    });
}

HRESULT AddExtender(const std::string& path, const ExtenderSettings& settings, std::string* error) {
    return ChangeConfiguration(path, error, [&](HostConfiguration& configuration) {
        return AddExtenderNodes(configuration, settings);
    });
}

namespace {

// Sets the stamp mode on the packets at any depth below node, but not on node itself, which is a
// system in the only outside call.
void WriteTimeStamps(CNode& node, std::uint8_t mode) {
    for (std::uint16_t i = 0; i < node.GetChildNodeCount(); ++i) {
        CNode* child = node.GetChildNode(i);
        if (child == nullptr) continue;
        if (auto* packet = dynamic_cast<CPacket*>(child)) {
            VARIANT stamps(VT_UI1);
            stamps.bVal = mode;
            (void)packet->WriteParameter("timeStamps", stamps);
        }
        // Goes down into packets too, after their own parameter is written.
        WriteTimeStamps(*child, mode);
    }
}

}  // namespace

// Sets the mode only for systems that are not in oldSystemIds. The caller has to take those ids
// before adding systems; an empty list makes every system count as new.
HRESULT SetNewChannelTimeStamps(const std::string& path, const std::vector<std::uint32_t>& oldSystemIds,
                                std::uint8_t mode, std::string* error) {
    return ChangeConfiguration(path, error, [&](HostConfiguration& configuration) {
        for (std::uint16_t i = 0; i < configuration.GetChildNodeCount(); ++i) {
            CNode* system = configuration.GetChildNode(i);
            if (system == nullptr) continue;
            // Systems are told apart by id, not by name or position, so channels under a listed id
            // keep their mode.
            if (std::find(oldSystemIds.begin(), oldSystemIds.end(), system->GetId()) != oldSystemIds.end()) continue;
            WriteTimeStamps(*system, mode);
        }
        // Finding no new system is not an error, and the file is saved in that case too.
        return S_OK;
    });
}

}  // namespace vacq
