#pragma once

// The connector that turns one network video stream into packets for one
// channel: it opens the stream on its initialisation thread, finds the video
// track, optionally measures the frame rate, lets its channel make the image
// sink, and during an acquisition reads the stream on its periodic worker and
// hands every video packet to the channel. Which URL it opens, and with which
// options, is up to the derived classes (IP camera, video extender).
//
// Threads: the host's thread calls the acquisition steps and CloseInput; the
// initialisation thread runs InitHardware; the periodic worker runs
// ProcessPeriod. The input, the read packet and the bound channel belong to
// the reader from StartAcquisition until its worker has ended
// (ReaderStopped), to the initialisation thread while it runs, and to the
// host's thread otherwise. Never two at once: a new initialisation, a finish
// and CloseInput first stop and join the reader.
//
// Stopping goes one way: a worker's stop request (the periodic worker's or
// the initialisation thread's) calls its wake hook, which raises
// stopRequested; CloseInput and the end of the connector raise it too.
// Every blocking FFmpeg call has an interrupt callback that reads it, so a
// stop ends the call within about 100 ms.
//
// When reads fail during an acquisition (a camera that restarts or loses its
// cable gives end-of-file or time-outs for good), the reader opens the same
// URL again, pausing between attempts, and goes on feeding the same channel.
//
// Made only as platform::Finished<...>.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>

#include "driver/connector_bases.h"
#include "ffmpeg/input.h"
#include "ffmpeg/owners.h"
#include "ipcamera/complete_frames.h"
#include "platform/win32/event.h"
#include "stamps/read_arrival.h"

struct AVDictionary;
class CVideoChannelIPCamera;
class CImageSink;

class CVideoConnectorFFmpeg : public CVideoConnectorAsyncControl, public IStreamFrameRate {
public:
    // Opens the stream; initialisation thread or the caller's.
    HRESULT InitHardware(char16_t* messageBuffer) override;
    HRESULT PrepareAcquisition(char16_t* messageBuffer) override;
    HRESULT StartAcquisition(char16_t* messageBuffer) override;
    HRESULT StopAcquisition(char16_t* messageBuffer) override;
    HRESULT FinishAcquisition(char16_t* messageBuffer) override;
    HRESULT ProcessPeriod() override;  // periodic worker thread
    double GetSampleRate() override;   // the channel's rate; 30.0 without a channel

    // Stops the reader, finishes the channel and closes the input. Host's thread.
    virtual HRESULT CloseInput();
    double GetFrameRate() override { return frameRate.load(); }
    virtual bool IsAutomaticSampleRate();
    // Measures the stream's frame rate from the arrival of video packets;
    // initialisation thread. Bounded: frameRate stays -1 when it cannot tell.
    virtual HRESULT DetermineFrameRate();

    // Writes the stream URL into streamUrl and adds open options to *options
    // (nothing when options is null). Initialisation thread.
    virtual HRESULT BuildStreamUrl(AVDictionary** options) = 0;

    HRESULT ParalellStart_InitHardware(char16_t* messageBuffer) override;
    void StopThreads() override;
    // True once the reader's worker has ended (or was never started). Host's thread.
    bool ReaderStopped() const { return !periodicThread.IsWorkerAlive(); }

    // Tests lower the pauses between reconnection attempts (the first one
    // and the longest one) and the bounds of the frame-rate measurement.
    void SetReconnectPauseMs(std::uint32_t pauseMs) { reconnectPauseMs_ = pauseMs; }
    void SetReconnectPauseMaxMs(std::uint32_t pauseMs) { reconnectPauseMaxMs_ = pauseMs; }
    void SetFrameRateBounds(std::uint32_t measureMs, std::int32_t failedReads) {
        frameRateMeasureMs_ = measureMs;
        frameRateFailedReads_ = failedReads;
    }
    // Whether the input is open; host's thread, outside an acquisition.
    bool IsInputOpen() const { return formatContext != nullptr; }
    CVideoChannelIPCamera* GetBoundChannel() const { return boundChannel.load(); }
    // The URL last built (it carries the login: tests only, never traced).
    std::string GetStreamUrl() const { return streamUrl; }
    // Reconnections made since the last InitHardware; any thread.
    std::int32_t GetReconnectCount() const { return reconnects_.load(); }
    // Times the reader gave the input up because no video came; any thread.
    std::int32_t GetVideoStallCount() const { return videoStalls_.load(); }
    // Tests lower the longest silence of the video track.
    void SetVideoSilenceMs(std::uint32_t silenceMs) { videoSilenceMs_ = silenceMs; }

    static constexpr std::size_t kStreamUrlBytes = 4096;
    // A camera that is away is asked again after kReconnectPauseMs, then
    // after twice the pause before each time up to kReconnectPauseMaxMs; each
    // pause is spread by up to kReconnectJitter either way, so that cameras
    // that went away together do not all ask in the same moment.
    static constexpr std::uint32_t kReconnectPauseMs = 1000;
    static constexpr std::uint32_t kReconnectPauseMaxMs = 8000;
    static constexpr double kReconnectJitter = 0.2;
    // The pause before reconnection attempt `attempt` (1 for the first);
    // `spread` in [-1, 1] picks the place within the jitter. Never above
    // maxMs, never below 1 ms.
    static std::uint32_t ReconnectPause(std::int32_t attempt, std::uint32_t firstMs, std::uint32_t maxMs,
                                        double spread);
    // The longest the start waits for the reader to end its draining read
    // before it interrupts it.
    static constexpr std::uint32_t kDrainHandOverMs = 1000;
    static constexpr std::uint32_t kFrameRateMeasureMs = 10000;
    static constexpr std::int32_t kFrameRateFailedReads = 100;
    static constexpr std::int32_t kFrameRateIntervals = 21;
    // A read that returns within half a frame interval, and at least this
    // time, found its packet waiting.
    static constexpr std::int64_t kBacklogReadMs = 4;
    // The longest the reader skips waiting packets at the start.
    static constexpr std::int64_t kMaxBacklogSkipMs = 5000;
    // The most packets of a burst after a reopening that are held to be
    // handed on at the stream's pace (10 s of a 25 fps camera).
    static constexpr std::size_t kMaxBurstPackets = 250;
    // The reader gives the input up and opens it again when no video packet
    // came for this long (or for kVideoSilenceIntervals frame intervals of a
    // slow camera), whatever else arrives.
    static constexpr std::uint32_t kVideoSilenceMs = 3000;
    static constexpr double kVideoSilenceIntervals = 10.0;
    // After a refused RTSP transport the other one is asked for; a server
    // error in answer is asked again this often, this far apart.
    static constexpr int kFallbackRetries = 3;
    static constexpr std::uint32_t kFallbackPauseMs = 300;

protected:
    CVideoConnectorFFmpeg();

    void CancelInitHardware() override;

    // The first IP camera channel child, or null.
    CVideoChannelIPCamera* FindChannel() const;

    bool reportReadError = true;  // the next failing read of the loop is traced
    char streamUrl[kStreamUrlBytes] = {};
    std::atomic<double> frameRate{-1.0};  // Hz; -1 until measured
    std::atomic<CVideoChannelIPCamera*> boundChannel{nullptr};
    // The interrupt state: whoever holds the input must let go. Raised by the
    // workers' wake hooks and by closing, cleared by the host's thread before
    // it starts a worker.
    std::atomic<bool> stopRequested{false};
    std::int32_t videoStreamIndex = -1;
    ffmpeg::AvFormatContextPtr formatContext;
    ffmpeg::AvPacketPtr readPacket;

private:
    static int InterruptCallback(void* self);
    // avformat_open_input, stream information and the video track; the
    // result of the failing step, or 0.
    HRESULT OpenStream(bool firstOpening);
    // Reading thread: gives up the lost input; the next periods reopen it.
    void LoseInput(int readResult);
    void Reconnect();
    // Reading thread: tells the channel's sink when the packet, read from
    // readStart until now, arrived.
    void NotePacketArrival(CVideoChannelIPCamera* channel, const AVPacket* packet,
                           std::int64_t readStart);
    // Reading thread: the watchdog's bound for the open input, and arming it.
    std::int64_t VideoSilenceBoundTicks() const;
    void ArmVideoWatchdog(std::int64_t boundTicks);
    // Reading thread: skips what waited since the opening; the first read's result.
    int ReadPastBacklog();
    // Reading thread, after a reopening: hands on a burst read at once at the
    // stream's own pace; the result of the first read that waited, whose
    // packet is in readPacket (its read began at *liveReadStart).
    int HandOnBurstAfterReopening(CVideoChannelIPCamera* channel, std::int64_t* liveReadStart);
    // Reading thread, between the preparation and the start: reads and
    // discards what the camera sends (priming the decoder), so that no
    // backlog fills the socket while other cameras are still being opened.
    void DrainBeforeStart();
    // Skips one video packet read before the start (counted, decoder primed).
    void SkipEarlyPacket(CImageSink* sink);
    // Host's thread: ends the draining and waits until the reader has let go.
    void EndDraining();
    void CloseStream();
    // Ticks from the system's start of the acquisition to now; 0 without such a system.
    std::int64_t OffsetFromSystemStart() const;
    // Host's thread: stops and joins the reader; an acquisition it was in
    // is stopped and finished on the channel (without statistics).
    void StopReader();
    // Sets the framing of the video track for the channel's sink.
    void AttachFraming();

    ffmpeg::OpenOptions openOptions_;
    // Frames go on as soon as they are complete (reading thread, set up
    // where the input is opened).
    ipcamera::CompleteFrames completeFrames_;
    std::atomic<std::int64_t> interruptDeadline_{0};  // host ticks; 0: none
    platform::ManualResetEvent readerWake_{false};  // ends the pause between attempts
    platform::ManualResetEvent openWake_{false};    // ends a pause of an opening
    bool inputLost_ = false;                  // reading thread
    stamps::ReadArrival readArrival_;         // reading thread
    bool acquiring_ = false;                  // host's thread: started, not yet stopped
    // The opening at the preparation failed: the channel has no sink until
    // the reader opens the stream. Set by InitHardware, reading thread after.
    bool sinkPending_ = false;
    std::int64_t startOffset_ = 0;            // set at the start, read by the reader after
    bool skipBacklog_ = false;                // set at the start, reading thread after
    std::int32_t reconnectAttempts_ = 0;      // reading thread
    bool catchUp_ = false;                    // reading thread: a reopening's burst may follow
    std::int64_t lastHandedArrival_ = 0;      // reading thread: the last arrival handed on
    std::optional<std::int64_t> lastHandedStreamTicks_;  // reading thread: its decode time
    // Reading thread: the failures of an opening are not traced (a camera
    // that is away is traced in full once, then counted).
    bool quietOpening_ = false;
    std::uint32_t seed_ = 0;                  // reading thread: the jitter's state
    // From the preparation to the start the reader drains the open input
    // (draining_) and is otherwise held (holdReader_); set by the host's
    // thread.
    std::atomic<bool> draining_{false};
    std::atomic<bool> holdReader_{false};
    // Whether the reader is inside DrainBeforeStart (guarded by drainMutex_),
    // and the wake of the host's thread when it leaves.
    std::mutex drainMutex_;
    bool inDrain_ = false;
    std::condition_variable drainLeft_;
    std::int32_t skippedEarly_ = 0;           // reading thread: drained video packets
    std::atomic<std::int32_t> reconnects_{0};
    std::atomic<std::int32_t> videoStalls_{0};
    std::uint32_t videoSilenceMs_ = kVideoSilenceMs;
    std::uint32_t reconnectPauseMs_ = kReconnectPauseMs;
    std::uint32_t reconnectPauseMaxMs_ = kReconnectPauseMaxMs;
    std::uint32_t frameRateMeasureMs_ = kFrameRateMeasureMs;
    std::int32_t frameRateFailedReads_ = kFrameRateFailedReads;
};
