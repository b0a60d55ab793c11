#pragma once

// The driver's node classes in the host library's configuration tree: the
// configuration root and the bases of systems, connectors and channels.
//
// The host library owns every node (borrowed raw pointers everywhere) and
// creates them through CreateChildNode, which looks the node type up in the
// core's table (driver/node_factory.h). Nodes are made as
// platform::Finished<T>: a node's StopThreads runs before any of its
// destructors, and a system's stops its connectors' threads too, because
// they read the system's fields.
// messageBuffer is the host's 256-character buffer, passed on unchanged.
// All operations run on the host's calling thread unless said otherwise.

#include <cstdint>

#include "platform/win32/types.h"
#include "quorapi/quorapi.h"

// Factory subtypes of the driver's classes.
enum ET_VIDEO_SUBTYPE : std::uint16_t {
    VST_DIRECTSHOW = 1,       // DirectShow system, DirectShow channel
    VST_IPCAMERA_CHANNEL = 2, // IP camera channel
    VST_IPCAMERA = 3,         // IP camera system, IP camera connector
    VST_VIDEO_EXTENDER = 807, // video extender system and connector
    VST_VIDEO_EXTENDER_ALT = 810,
};

class CVideoConfiguration : public CQuorConfiguration {
public:
    CNode* CreateChildNode(std::uint16_t type, std::uint16_t subtype) override;
};

class CVideoSystemBase : public CQuorSystem {
public:
    CNode* CreateChildNode(std::uint16_t type, std::uint16_t subtype) override;

    virtual HRESULT InitHardware(char16_t* messageBuffer);
    virtual HRESULT InitHardware(char16_t* messageBuffer, bool parallel) = 0;
    virtual HRESULT ParalellStart_InitHardware(char16_t* messageBuffer);
    virtual HRESULT ParalellWaitFor_InitHardware(char16_t* messageBuffer);
    virtual HRESULT PrepareAcquisition(char16_t* messageBuffer);
    virtual HRESULT StartAcquisition(char16_t* messageBuffer);
    virtual HRESULT StopAcquisition(char16_t* messageBuffer);
    virtual HRESULT FinishAcquisition(char16_t* messageBuffer);

    // Deactivates every DirectShow channel of the system.
    void DeactivateVideoChannels();

    // Stops the threads of the system's connectors. Classes with threads of
    // their own add them and call this. Owner's thread.
    virtual void StopThreads();
};

class CVideoConnectorBase : public CQuorConnector {
public:
    CNode* CreateChildNode(std::uint16_t type, std::uint16_t subtype) override;

    virtual HRESULT InitHardware(char16_t* messageBuffer);
    virtual HRESULT ParalellStart_InitHardware(char16_t* messageBuffer);
    virtual HRESULT ParalellWaitFor_InitHardware(char16_t* messageBuffer);
    virtual HRESULT PrepareAcquisition(char16_t* messageBuffer);
    virtual HRESULT StartAcquisition(char16_t* messageBuffer);
    virtual HRESULT StopAcquisition(char16_t* messageBuffer);
    virtual HRESULT FinishAcquisition(char16_t* messageBuffer);

    // Stops and joins the connector's threads; classes with threads add
    // theirs and call their base's. Owner's thread.
    virtual void StopThreads() {}
};

// A node that knows the frame rate it measured on its stream (the FFmpeg
// stream connector). Sinks ask their channel's parent for it.
class IStreamFrameRate {
public:
    virtual ~IStreamFrameRate() = default;
    virtual double GetFrameRate() = 0;  // any thread; <= 0 when not measured
};

class CVideoChannelBase : public CQuorPacket {
public:
    // Channels make no children of their own: the host library's factory.
    CNode* CreateChildNode(std::uint16_t type, std::uint16_t subtype) override;
    // Reads "jpegQuality" (VT_UI1).
    HRESULT ReadParameterList() override;
    // Stores value in jpegQuality and writes "jpegQuality" (VT_UI1) to the
    // host library; the write's result.
    HRESULT SetJpegQuality(std::uint8_t value);

    // Channels own no threads; the readers that feed them belong to their
    // connector.
    virtual void StopThreads() {}
    // True for the local camera channel.
    virtual bool IsLocalCameraChannel() const { return false; }

    // Announces a dynamic picture format with a size estimated from the
    // picture size and jpegQuality, kept between the two bounds. E_FAIL when
    // the host granted another maximum, which is then in maxImageSize.
    HRESULT SetPictureDataFormat(std::int32_t width, std::int32_t height,
                                 std::int32_t minimumSize, std::int32_t maximumSize);

    // The size SetPictureDataFormat asks for.
    static std::int32_t EstimatePictureSize(std::uint8_t jpegQuality, std::int32_t width,
                                            std::int32_t height, std::int32_t minimumSize,
                                            std::int32_t maximumSize);

    std::int32_t maxImageSize = 8388608;  // granted maximum data size, bytes
    std::uint8_t jpegQuality = 50;        // 0-100
};

// The driver's one configuration object.
CVideoConfiguration& TheVideoConfiguration();
