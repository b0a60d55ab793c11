#include "host/host_configuration.h"

#include <new>

#include "platform/text.h"

namespace vacq {
namespace {

// Node subtypes of the video driver the example uses.
constexpr std::uint16_t kIpCameraSubtype = 3;         // IP camera system and connector
constexpr std::uint16_t kIpCameraChannelSubtype = 2;  // IP camera channel
constexpr std::uint32_t kLoopbackAddress = 0x7F000001;  // 127.0.0.1
constexpr std::uint16_t kTransportTcp = 0;
constexpr std::uint8_t kExampleJpegQuality = 50;

class HostPacket : public CQuorPacket {};

// Connectors hold channels whatever type code they are asked with, as the
// driver's connectors do.
class HostConnector : public CQuorConnector {
public:
    CNode* CreateChildNode(std::uint16_t, std::uint16_t) override {
        return new (std::nothrow) HostPacket();
    }
};

class HostSystem : public CQuorSystem {
public:
    CNode* CreateChildNode(std::uint16_t type, std::uint16_t) override {
        if (type == NT_CONNECTOR) return new (std::nothrow) HostConnector();
        if (type == NT_PACKET) return new (std::nothrow) HostPacket();
        return nullptr;
    }
};

void CollectChannels(const CNode& node, std::vector<ChannelInfo>* channels) {
    if (const auto* packet = dynamic_cast<const CPacket*>(&node)) {
        channels->push_back({static_cast<std::int32_t>(packet->GetId()), packet->GetName(),
                             packet->GetDataType()});
    }
    for (std::uint16_t i = 0; i < node.GetChildNodeCount(); ++i) {
        if (const CNode* child = node.GetChildNode(i)) CollectChannels(*child, channels);
    }
}

const char* KindOf(const CNode& node) {
    if (dynamic_cast<const CPacket*>(&node) != nullptr) return "channel";
    if (dynamic_cast<const CConnector*>(&node) != nullptr) return "connector";
    if (dynamic_cast<const CSystem*>(&node) != nullptr) return "system";
    return "configuration";
}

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
        line += node.IsActive() ? ")" : ", inactive)";
    }
    if (node.GetStatusCode() != 0 || !node.GetStatusText().empty()) {
        line += ": status " + std::to_string(node.GetStatusCode());
        if (!node.GetStatusText().empty()) line += " \"" + node.GetStatusText() + "\"";
    }
    lines->push_back(line);
    for (std::uint16_t i = 0; i < node.GetChildNodeCount(); ++i) {
        if (const CNode* child = node.GetChildNode(i)) Describe(*child, depth + 1, lines);
    }
}

}  // namespace

CNode* HostConfiguration::CreateChildNode(std::uint16_t, std::uint16_t) {
    return new (std::nothrow) HostSystem();
}

std::vector<ChannelInfo> ListChannels(const CNode& root) {
    std::vector<ChannelInfo> channels;
    CollectChannels(root, &channels);
    return channels;
}

std::vector<std::string> DescribeTree(const CNode& root) {
    std::vector<std::string> lines;
    Describe(root, 0, &lines);
    return lines;
}

HRESULT WriteEmptyConfiguration(const std::string& path) {
    HostConfiguration configuration;
    configuration.SetDriverGuid(kDriverIdentityGuid);
    return configuration.Save(path);
}

HRESULT WriteExampleConfiguration(const std::string& path) {
    HostConfiguration configuration;
    configuration.SetDriverGuid(kDriverIdentityGuid);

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
    packet->SetDataType(DT_PICTURE_DYNAMIC);
    VARIANT quality(VT_UI1);
    quality.bVal = kExampleJpegQuality;
    (void)packet->WriteParameter("jpegQuality", quality);

    return configuration.Save(path);
}

}  // namespace vacq
