/*
 * Enters three node classes in the driver's node table, keyed by parent kind, node type and VST
 * code, each with the MakeFinished function for its class.
 */
#include "ipcamera/node_types.h"

#include "driver/node_factory.h"
#include "driver/video_nodes.h"
#include "ipcamera/video_channel_ipcamera.h"
#include "ipcamera/video_connector_ipcamera.h"
#include "ipcamera/video_system_ipcamera.h"

namespace ipcamera {

void RegisterNodeTypes() {
    using driver::kAnyNodeType;
    using driver::MakeFinished;
    using driver::NodeParent;
    driver::RegisterNodeType(NodeParent::Configuration, kAnyNodeType, VST_IPCAMERA,
                             &MakeFinished<CVideoSystemIPCamera>);
    driver::RegisterNodeType(NodeParent::System, NT_CONNECTOR, VST_IPCAMERA,
                             &MakeFinished<CVideoConnectorIPCamera>);
    // The channel has two entries because the parent is part of the key: under a system it is
    // bound to NT_PACKET, under a connector to no particular type.
    driver::RegisterNodeType(NodeParent::System, NT_PACKET, VST_IPCAMERA_CHANNEL,
                             &MakeFinished<CVideoChannelIPCamera>);
    driver::RegisterNodeType(NodeParent::Connector, kAnyNodeType, VST_IPCAMERA_CHANNEL,
                             &MakeFinished<CVideoChannelIPCamera>);
}

}  // namespace ipcamera
