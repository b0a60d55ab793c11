#pragma once

// The host's own view of a configuration file, read and written with the
// host library so that the format is always the library's. The tree is made
// of the library's plain node classes: the host reads names, ids, data types
// and status, and never runs driver code on it.

#include <cstdint>
#include <string>
#include <vector>

#include "quorapi/quorapi.h"

namespace vacq {

// The identity of the video acquisition driver's configuration files.
inline constexpr const char* kDriverIdentityGuid = "3258454C-0001-14F7-5669-64656F53796E";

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
};

// Every packet of the tree, in tree order.
std::vector<ChannelInfo> ListChannels(const CNode& root);

// One line per node, indented by depth: id, kind, name, type codes, active
// flag and status when one is set.
std::vector<std::string> DescribeTree(const CNode& root);

// Writes a configuration without systems. Returns the library's result.
HRESULT WriteEmptyConfiguration(const std::string& path);

// Writes an example: one IP camera system at 127.0.0.1 with one stream
// connector (TCP, port kExamplePort) and one picture channel.
inline constexpr std::uint16_t kExamplePort = 8554;
HRESULT WriteExampleConfiguration(const std::string& path);

}  // namespace vacq
