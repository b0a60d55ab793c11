// Registers every node class of the driver with the core's node table: the
// one place that knows every subsystem.

#include "directshow/video_channel.h"
#include "directshow/video_system.h"
#include "driver/node_factory.h"
#include "driver/video_nodes.h"
#include "extender/video_connector_extender.h"
#include "extender/video_system_extender.h"
#include "ipcamera/video_channel_ipcamera.h"
#include "ipcamera/video_connector_ipcamera.h"
#include "ipcamera/video_system_ipcamera.h"

namespace {

using driver::kAnyNodeType;
using driver::MakeFinished;
using driver::NodeParent;

void RegisterChannels(NodeParent parent, std::uint16_t type) {
    driver::RegisterNodeType(parent, type, VST_DIRECTSHOW, &MakeFinished<CVideoChannel>);
    driver::RegisterNodeType(parent, type, VST_IPCAMERA_CHANNEL, &MakeFinished<CVideoChannelIPCamera>);
}

// Done when the library is loaded, before any configuration can be read.
[[maybe_unused]] const bool registered = [] {
    driver::RegisterNodeType(NodeParent::Configuration, kAnyNodeType, VST_DIRECTSHOW,
                             &MakeFinished<CVideoSystem>);
    driver::RegisterNodeType(NodeParent::Configuration, kAnyNodeType, VST_IPCAMERA,
                             &MakeFinished<CVideoSystemIPCamera>);
    driver::RegisterNodeType(NodeParent::Configuration, kAnyNodeType, VST_VIDEO_EXTENDER,
                             &MakeFinished<CVideoSystemVideoExtender>);
    driver::RegisterNodeType(NodeParent::Configuration, kAnyNodeType, VST_VIDEO_EXTENDER_ALT,
                             &MakeFinished<CVideoSystemVideoExtender>);

    RegisterChannels(NodeParent::System, NT_PACKET);
    driver::RegisterNodeType(NodeParent::System, NT_CONNECTOR, VST_IPCAMERA,
                             &MakeFinished<CVideoConnectorIPCamera>);
    // Outside an extender system an extender connector has no stream port of
    // its own (0); extender systems number their connectors themselves.
    driver::RegisterNodeType(NodeParent::System, NT_CONNECTOR, VST_VIDEO_EXTENDER,
                             &MakeFinished<CVideoConnectorVideoExtender>);

    RegisterChannels(NodeParent::Connector, kAnyNodeType);
    return true;
}();

}  // namespace
