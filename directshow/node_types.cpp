/*
 * Fills the node factory's table: a node's parent kind, node type and VST_DIRECTSHOW together
 * select the function that makes it. Under a system only NT_PACKET leads to a channel, while
 * configuration and connector entries take whatever node type comes.
 */
#include "directshow/node_types.h"

#include "directshow/video_channel.h"
#include "directshow/video_system.h"
#include "driver/node_factory.h"
#include "driver/video_nodes.h"

namespace directshow {

void RegisterNodeTypes() {
    using driver::kAnyNodeType;
    using driver::MakeFinished;
    using driver::NodeParent;
    driver::RegisterNodeType(NodeParent::Configuration, kAnyNodeType, VST_DIRECTSHOW,
                             &MakeFinished<CVideoSystem>);
    driver::RegisterNodeType(NodeParent::System, NT_PACKET, VST_DIRECTSHOW, &MakeFinished<CVideoChannel>);
    driver::RegisterNodeType(NodeParent::Connector, kAnyNodeType, VST_DIRECTSHOW,
                             &MakeFinished<CVideoChannel>);
}

}  // namespace directshow
