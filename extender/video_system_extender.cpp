#include "extender/video_system_extender.h"

#include <new>

#include "extender/video_connector_extender.h"
#include "platform/win32/worker.h"

CVideoSystemVideoExtender::CVideoSystemVideoExtender() { ipAddress = kDefaultDeviceAddress; }

CNode* CVideoSystemVideoExtender::CreateChildNode(std::uint16_t type, std::uint16_t subtype) {
    if (type == NT_CONNECTOR && subtype == VST_VIDEO_EXTENDER) {
        // The port is used up even when the node cannot be made.
        const std::uint16_t port = nextStreamPort++;
        return new (std::nothrow) platform::Finished<CVideoConnectorVideoExtender>(port);
    }
    return VideoSystemMessageingLayer::CreateChildNode(type, subtype);
}
