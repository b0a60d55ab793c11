#include "extender/node_types.h"

#include "driver/node_factory.h"
#include "driver/video_nodes.h"
#include "extender/video_connector_extender.h"
#include "extender/video_system_extender.h"

namespace extender {

void RegisterNodeTypes() {
    using driver::kAnyNodeType;
    using driver::MakeFinished;
    using driver::NodeParent;
    driver::RegisterNodeType(NodeParent::Configuration, kAnyNodeType, VST_VIDEO_EXTENDER,
                             &MakeFinished<CVideoSystemVideoExtender>);
    driver::RegisterNodeType(NodeParent::Configuration, kAnyNodeType, VST_VIDEO_EXTENDER_ALT,
                             &MakeFinished<CVideoSystemVideoExtender>);
    // Outside an extender system an extender connector has no stream port of
    // its own (0); extender systems number their connectors themselves.
    driver::RegisterNodeType(NodeParent::System, NT_CONNECTOR, VST_VIDEO_EXTENDER,
                             &MakeFinished<CVideoConnectorVideoExtender>);
}

}  // namespace extender
