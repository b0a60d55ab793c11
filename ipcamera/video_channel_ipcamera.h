#pragma once

// The channel of an IP camera or video extender stream. It decides whether
// the host receives single JPEG pictures or groups of pictures (its data
// type), makes the matching image sink when its connector has opened the
// stream, announces the data format, and owns the sink.
//
// Threads: InitHardware (and the sink creation) on the connector's
// initialisation thread; HandlePacket on the connector's reading thread; the
// rest on the host's thread. The connector keeps them apart in time: the sink
// is made before the reader starts and replaced only after it has stopped.

#include <cstdint>
#include <memory>

#include "driver/video_nodes.h"
#include "sinks/image_sink.h"

struct AVPacket;
struct AVStream;

class CVideoChannelIPCamera : public CVideoChannelBase {
public:
    ~CVideoChannelIPCamera() override;

    // "jpegQuality", "gopSize", "jpegAsSent", "timeStamps", "pictureQuality"
    HRESULT ReadParameterList() override;

    // Makes the sink for an opened stream's video track; E_FAIL without one.
    virtual HRESULT InitHardware(char16_t* messageBuffer, const AVStream* stream);
    virtual HRESULT PrepareAcquisition(char16_t* messageBuffer);
    virtual HRESULT StartAcquisition(char16_t* messageBuffer);
    virtual HRESULT StopAcquisition(char16_t* messageBuffer);
    // Traces the sink's statistics when a buffer is given (the host's call).
    virtual HRESULT FinishAcquisition(char16_t* messageBuffer);
    virtual std::int32_t GetGopSize() const { return gopSize; }
    virtual void ReleaseSink();
    // Reading thread: the packet is lent for the call only.
    virtual HRESULT HandlePacket(const AVPacket* packet);
    virtual HRESULT CreatePictureSink(char16_t* messageBuffer, const AVStream* stream);
    virtual HRESULT CreateMotionSink(char16_t* messageBuffer, const AVStream* stream);

    // The motion format's size for a stream; exposed for tests.
    static std::int32_t EstimateMotionSize(std::int32_t width, std::int32_t height,
                                           std::int32_t codec, std::uint32_t gopSize,
                                           std::int32_t formatBlockSize,
                                           std::int32_t* framesPerGop);

    CImageSink* GetSink() const { return imageSink.get(); }

    static constexpr std::int32_t kPictureMinSize = 150000;
    static constexpr std::int32_t kPictureMaxSize = 524288;
    static constexpr std::int32_t kMotionMinSize = 524288;
    static constexpr std::int32_t kMotionMaxSize = 8388608;
    // The largest picture format asked for when pictureQuality is set.
    static constexpr std::int32_t kPictureQualityMaxSize = kMotionMaxSize;

    std::unique_ptr<CImageSink> imageSink;  // the sink of the current stream
    std::int32_t gopSize = 32;              // configured frames per group of pictures
    // Motion-JPEG pictures that are complete JPEGs go to the host as the
    // camera sent them instead of being encoded again ("jpegAsSent").
    bool jpegAsSent = false;
    // "timeStamps" (VT_UI1): 0 stamps a picture with its arrival, 1 with the
    // time the camera took it.
    StampMode stampMode = StampMode::kArrival;
    // "pictureQuality" (VT_UI1): the JPEG quality (libjpeg's scale, 1-100,
    // above 100 counts as 100) at which the picture sink encodes, and from
    // which the picture format's size is estimated. 0, the default when the
    // parameter is absent: the sink's fixed quantiser, and the estimate from
    // jpegQuality.
    std::uint8_t pictureQuality = 0;

protected:
    // Made only as platform::Finished<...>, like every node.
    CVideoChannelIPCamera();

private:
    // SetPictureDataFormat with the size estimated from pictureQuality.
    HRESULT SetPictureDataFormatAtPictureQuality(std::int32_t width, std::int32_t height);
};
