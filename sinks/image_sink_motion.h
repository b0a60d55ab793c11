#pragma once

// CImageSink_Motion: delivers a stream as compressed video, one group of
// pictures (GOP) per hand-off, from a key frame up to the packet before the
// next key frame. Nothing is decoded. A GOP larger than the channel's maximum
// data size is cut to its leading frames that fit; one whose first frame
// alone does not fit is not passed at all. It also describes the stream to
// the channel: pixel format and codec codes, codec extra data and the 8-byte
// MotionFormatBlock.
//
// Owns the packet chain (one node per packet of the current GOP, reused from
// GOP to GOP) and a copy of the codec extra data.
//
// Threads: OpenStream and the queries on the connector's initialisation
// thread; PushPacket and the hand-offs it makes on the reading thread; the
// last hand-off (OnFinishAcquisition) on the host's thread after the reading
// thread has stopped.

#include <cstdint>
#include <string>
#include <vector>

#include "sinks/image_sink.h"

class CImageSink_Motion : public CImageSink {
public:
    CImageSink_Motion();
    ~CImageSink_Motion() override;

    void ReleaseStream() override;
    // Both out-parameters are required: formatBlock receives a new
    // MotionFormatBlock (replacing what it held) and formatBlockSize 8.
    // Returns the base part's result; the sink works without the stream's
    // codec details when that failed.
    HRESULT OpenStream(CQuorPacket* channel, const AVStream* stream,
                       std::unique_ptr<MotionFormatBlock>* formatBlock,
                       std::int32_t* formatBlockSize) override;
    // Reading thread. E_FAIL only for a null packet.
    HRESULT PushPacket(const AVPacket* packet) override;
    HRESULT OnPrepareAcquisition() override;
    // Hands the last, incomplete GOP, then traces the statistics if asked.
    HRESULT OnFinishAcquisition(bool traceStatistics) override;
    void OnStartAcquisition() override;
    // Hands the GOP under way, then waits for the next key frame.
    void OnStreamRestart() override;
    // Packets of the current GOP.
    std::int64_t GetPendingPacketCount() override;

    virtual std::int32_t GetPixelFormat();  // ET_MotionPixelFormat
    virtual std::int32_t GetCodecId();      // ET_MotionCodecId
    virtual std::int32_t GetExtraDataSize();
    // Zero-fills all size bytes of buffer and copies the extra data to its
    // start; E_FAIL for a null buffer or one smaller than the extra data.
    virtual HRESULT GetExtraData(std::uint8_t* buffer, std::int32_t size);
    virtual std::int32_t GetGopLength();
    virtual void SetGopLength(std::int32_t length);  // ignored unless > 0

    // The codes for an FFmpeg pixel format and codec.
    static std::int32_t PixelFormatCode(int ffmpegPixelFormat);
    static std::int32_t CodecCode(int ffmpegCodecId);

    // Nodes in the chain (they are reused, never freed while open); tests.
    std::size_t GetChainLength() const { return chain.size(); }

private:
    HRESULT AppendPacket(const AVPacket* packet);
    HRESULT FlushGop();
    void ResetGop();

    bool sizeMessageShown = false;
    std::int32_t extraDataSize = 0;
    std::vector<std::uint8_t> extraData;
    std::int32_t pixelFormatCode = MPF_OTHER;
    std::int32_t codecCode = MCI_OTHER;
    bool waitingForKeyFrame = true;
    std::int64_t gopTimeStamp = 0;    // ticks, start offset removed
    std::int64_t packetTimeStamp = 0;  // the stamp of the packet being pushed
    std::int64_t gopPacketCount = 0;  // packets of the current GOP, kept or not

    // The packet chain. Node i holds packet i of the current GOP; the first
    // keptCount nodes are in use. A node keeps the data of the GOP before
    // until it takes its next packet: freeing a whole GOP at once would let
    // the allocator hand its pages back and every new packet fault them in
    // again, whereas freeing one packet as the next arrives keeps the
    // memory warm. All data is released with the stream.
    std::vector<ffmpeg::AvPacketPtr> chain;
    std::size_t keptCount = 0;
    // Packets past the maximum data size can never be handed over; they are
    // counted in the GOP but not kept, so that a stream without key frames
    // cannot make the GOP grow without bound.
    std::int64_t totalSize = 4;       // GOP byte size of every packet
    std::string structure;            // first 255 packets' letters

    std::int32_t gopLength = 1;
    std::int32_t lastGopFrameCount = 0;
    std::vector<GopFrameEntry> entries;  // reused from hand-off to hand-off
};
