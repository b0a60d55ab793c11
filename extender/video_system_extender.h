#pragma once

// The video extender system: an IP camera system whose connectors read the
// UDP streams of a video extender device. The device exchange (description,
// status and start documents over UDP) comes with the extender work; until
// then the system sends nothing.

#include <cstdint>

#include "ipcamera/video_system_ipcamera.h"

class VideoSystemMessageingLayer : public CVideoSystemIPCamera {};

class CVideoSystemVideoExtender : public VideoSystemMessageingLayer {
public:
    CVideoSystemVideoExtender();

    // Extender connectors (21, 807) get consecutive stream ports from 1234;
    // everything else is the system base's factory.
    CNode* CreateChildNode(std::uint16_t type, std::uint16_t subtype) override;

    static constexpr std::uint32_t kDefaultDeviceAddress = 0xC0A802C7;  // the device's factory address
    static constexpr std::uint16_t kFirstStreamPort = 1234;

    std::uint16_t nextStreamPort = kFirstStreamPort;
};
