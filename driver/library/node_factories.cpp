// The node factories: the one place that knows every concrete node class.

#include <new>

#include "directshow/video_channel.h"
#include "directshow/video_system.h"
#include "driver/video_nodes.h"
#include "extender/video_connector_extender.h"
#include "extender/video_system_extender.h"
#include "ipcamera/video_channel_ipcamera.h"
#include "ipcamera/video_connector_ipcamera.h"
#include "ipcamera/video_system_ipcamera.h"

namespace {

// A channel of either kind, as systems and connectors make them.
CNode* CreateChannel(std::uint16_t subtype) {
    switch (subtype) {
    case VST_DIRECTSHOW: return new (std::nothrow) CVideoChannel();
    case VST_IPCAMERA_CHANNEL: return new (std::nothrow) CVideoChannelIPCamera();
    default: return nullptr;
    }
}

}  // namespace

// The type code is not looked at: the subtype alone names the system.
CNode* CVideoConfiguration::CreateChildNode(std::uint16_t, std::uint16_t subtype) {
    switch (subtype) {
    case VST_DIRECTSHOW: return new (std::nothrow) CVideoSystem();
    case VST_IPCAMERA: return new (std::nothrow) CVideoSystemIPCamera();
    case VST_VIDEO_EXTENDER:
    case VST_VIDEO_EXTENDER_ALT: return new (std::nothrow) CVideoSystemVideoExtender();
    default: return nullptr;
    }
}

CNode* CVideoSystemBase::CreateChildNode(std::uint16_t type, std::uint16_t subtype) {
    if (type == NT_PACKET) return CreateChannel(subtype);
    if (type == NT_CONNECTOR) {
        // Outside an extender system an extender connector gets the first
        // stream port; extender systems number their own.
        if (subtype == VST_IPCAMERA) return new (std::nothrow) CVideoConnectorIPCamera();
        if (subtype == VST_VIDEO_EXTENDER) {
            return new (std::nothrow) CVideoConnectorVideoExtender(CVideoSystemVideoExtender::kFirstStreamPort);
        }
    }
    return nullptr;
}

// Connectors make channels whatever type code they are asked with.
CNode* CVideoConnectorBase::CreateChildNode(std::uint16_t, std::uint16_t subtype) {
    return CreateChannel(subtype);
}

void CVideoSystemBase::DeactivateVideoChannels() {
    const std::uint16_t count = GetPacketCount();
    for (std::uint16_t i = 0; i < count; ++i) {
        if (auto* channel = dynamic_cast<CVideoChannel*>(GetPacket(i))) channel->SetActive(false);
    }
}
