#pragma once

// CImageSink: the common part of the sinks that turn the packets of one video
// stream into the data blocks the host records for one channel. It holds the
// link to the channel, a decoder for the stream, the channel's maximum data
// size, the acquisition flags, the substitute picture, the start offset and
// the statistics with their trace lines.
//
// Owns the decoder context; the channel is borrowed (the host library owns
// it) from OpenStream until ReleaseStream.
//
// Threads: OpenStream, the queries and UpdateMaxDataSize run on the
// connector's initialisation thread; PushPacket on its reading thread; the
// acquisition notifications and TraceStatistics on the host's thread. The
// connector keeps these apart in time, so there is no lock; only the two
// flags are read across threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "ffmpeg/owners.h"
#include "platform/win32/types.h"
#include "quorapi/quorapi.h"
#include "stamps/reorder_window.h"
#include "stamps/stamp_model.h"
#include "video_acquisition/driver.h"

struct AVStream;
struct AVPacket;

// Counters of one sink, zeroed at construction, release, destruction and
// after every TraceStatistics. Each sink moves its own subset.
struct SinkStatistics {
    std::int64_t received = 0;
    std::int64_t transmitted = 0;
    std::int64_t droppedDuringStart = 0;
    std::int64_t droppedAfterStop = 0;
    std::int64_t droppedTooBig = 0;
    std::int64_t keyFrame = 0;
    std::int64_t corrupt = 0;
    std::int64_t null = 0;
    std::int64_t other = 0;
    std::int64_t skipped = 0;
    std::int64_t damaged = 0;     // pictures the decoder found damaged (or made of corrupt packets)
    std::int64_t duplicates = 0;  // pictures dropped as repeats of the one before
    std::int32_t largestItem = 0;  // bytes: largest picture or packet seen
    std::int32_t largestGop = 0;   // bytes: largest group of pictures built
};

// How a sink stamps its pictures: the channel parameter "timeStamps".
enum class StampMode : std::uint8_t {
    kArrival = 0,  // the host time the picture's packet arrived
    kCapture = 1,  // the time the camera took it, on the host clock (stamps/)
};

class CImageSink {
public:
    // Largest data block until OpenStream reads the channel's own.
    static constexpr std::int32_t kDefaultMaxDataSize = 8388608;

    CImageSink();
    virtual ~CImageSink();
    CImageSink(const CImageSink&) = delete;
    CImageSink& operator=(const CImageSink&) = delete;

    // Drops the stream; every subclass ends its own release with ReleaseBase().
    virtual void ReleaseStream() = 0;
    // Base part: links the channel and opens a decoder for the stream's codec.
    // E_FAIL when there is no decoder or it does not open. formatBlock and
    // formatBlockSize are out-parameters only the motion sink fills.
    virtual HRESULT OpenStream(CQuorPacket* channel, const AVStream* stream,
                               std::unique_ptr<MotionFormatBlock>* formatBlock,
                               std::int32_t* formatBlockSize);
    // The packet is lent for the call only. Reading thread.
    virtual HRESULT PushPacket(const AVPacket* packet) = 0;
    virtual std::int32_t GetWidth();
    virtual std::int32_t GetHeight();
    virtual double GetChannelSampleRate();
    virtual HRESULT OnPrepareAcquisition();
    virtual HRESULT FinishAndTrace();
    virtual HRESULT OnFinishAcquisition(bool traceStatistics);
    virtual void OnStartAcquisition();
    virtual std::int64_t GetPendingPacketCount();
    // Reads the channel's granted maximum data size again.
    virtual void UpdateMaxDataSize();
    // Traces the statistics block and zeroes it.
    virtual void TraceStatistics();

    void OnStopAcquisition();
    // A packet that came before the start of the acquisition and is not
    // handed on: a decoding sink decodes it for its reference pictures, so
    // that the first live packet gives a picture. Reading thread.
    virtual void PrimeDecoder(const AVPacket* packet);
    // The connector opened its stream again after losing it: what came
    // before does not continue into what comes now. Reading thread.
    virtual void OnStreamRestart();
    // Ticks between the system's and the connector's start; negative: 0.
    void SetStartOffset(std::int64_t offset);
    // How pictures are stamped; set before OpenStream.
    void SetStampMode(StampMode mode) { stampMode = mode; }
    StampMode GetStampMode() const { return stampMode; }
    // The host time the next pushed packet arrived (when its read ended);
    // without it a packet arrives when it is pushed. Reading thread.
    void SetPacketArrival(std::int64_t arrivalTicks) { packetArrival = arrivalTicks; }
    // The stream's stamp model in capture-time mode, else null.
    const stamps::StampModel* GetStampModel() const { return stampModel.get(); }

    // For diagnostics and tests: the counters as TraceStatistics shows them.
    virtual SinkStatistics GetStatistics() const { return statistics; }
    std::int32_t GetMaxDataSize() const { return maxDataSize; }
    std::int64_t GetStartOffset() const { return startOffset; }
    bool IsDecoderOpen() const { return decoderContext != nullptr; }
    CQuorPacket* GetChannel() const { return channel; }

protected:
    // The base release: closes the decoder, forgets the channel, clears both
    // flags and zeroes the statistics.
    void ReleaseBase();
    // Zeroes the statistics; a sink that counts elsewhere as well zeroes that.
    virtual void ZeroStatistics() { statistics = {}; }
    // The channel's name, or "" without a channel.
    std::string ChannelName() const;
    // The current host time stamp.
    static std::int64_t Now();
    // Now, less the start offset when it is greater.
    std::int64_t NowLessStartOffset() const;
    // A time stamp less the start offset when it is greater.
    std::int64_t LessStartOffset(std::int64_t timeStamp) const;
    // When a packet came, and the newest stream time that had come with it
    // (later than its own when B-frames were sent before it).
    struct PacketTimes {
        std::int64_t arrival = 0;
        std::optional<std::int64_t> newestStreamTime;
        // Read before the start and only decoded for its reference pictures
        // (PrimeDecoder): skipped, as counted by the reader.
        bool beforeStart = false;
    };
    // The pushed packet's times, taken once (then its arrival is forgotten);
    // notes the sender clock the packet carries and its place in decode
    // order. Reading thread.
    PacketTimes TakeArrival(const AVPacket* packet);
    // The stamp of a frame with this stream time (AV_NOPTS_VALUE: none) that
    // came with `times`: the arrival, or the capture time in capture-time
    // mode. Stamps strictly increase, except for frames of one stream time.
    std::int64_t StampFrame(std::int64_t streamTime, const PacketTimes& times);

    CQuorPacket* channel = nullptr;  // borrowed
    double sampleRate = 0.0;
    ffmpeg::AvCodecContextPtr decoderContext;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t packetId = 0;
    std::int32_t maxDataSize = kDefaultMaxDataSize;
    std::int32_t substituteSize;                // size of SubstitutePicture
    const unsigned char* substituteData;        // SubstitutePicture
    std::atomic<bool> started{false};           // written by the host's thread
    std::atomic<bool> stopped{false};           // read by the reading thread
    SinkStatistics statistics;
    std::int64_t startOffset = 0;               // time-stamp ticks

private:
    StampMode stampMode = StampMode::kArrival;
    std::optional<std::int64_t> packetArrival;  // reading thread
    std::unique_ptr<stamps::StampModel> stampModel;
    stamps::ReorderWindow reorderWindow;
    // Arrival stamps: the last one and its stream time.
    std::optional<std::int64_t> lastArrivalStamp;
    std::optional<std::int64_t> lastArrivalStreamTime;
    int timeBaseNum = 1;
    int timeBaseDen = 90000;
    // The last sender clock reading: a stream time and its host time.
    std::optional<std::pair<std::int64_t, std::int64_t>> senderReference;
};
