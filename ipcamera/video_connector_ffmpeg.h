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
// the reader between StartAcquisition and its stop acknowledgement
// (readerStopped), to the initialisation thread while it runs, and to the
// host's thread otherwise. Every blocking FFmpeg call has an interrupt
// callback: a stop, a finish, CloseInput or the end of the connector ends it
// within about 100 ms.
//
// When reads fail during an acquisition (a camera that restarts or loses its
// cable gives end-of-file or time-outs for good), the reader opens the same
// URL again, pausing between attempts, and goes on feeding the same channel.
//
// Made only as platform::Finished<...>.

#include <atomic>
#include <cstdint>
#include <string>

#include "driver/connector_bases.h"
#include "ipcamera/complete_frames.h"
#include "ipcamera/ffmpeg_input.h"
#include "platform/win32/event.h"
#include "sinks/ffmpeg_owners.h"

struct AVDictionary;
class CVideoChannelIPCamera;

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

    void StopThreads() override;

    // Tests lower the pause between reconnection attempts and the bounds of
    // the frame-rate measurement.
    void SetReconnectPauseMs(std::uint32_t pauseMs) { reconnectPauseMs_ = pauseMs; }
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

    static constexpr std::size_t kStreamUrlBytes = 4096;
    static constexpr std::uint32_t kReconnectPauseMs = 1000;
    static constexpr std::uint32_t kFrameRateMeasureMs = 10000;
    static constexpr std::int32_t kFrameRateFailedReads = 100;
    static constexpr std::int32_t kFrameRateIntervals = 21;
    // A read that returns within half a frame interval, and at least this
    // time, found its packet waiting.
    static constexpr std::int64_t kBacklogReadMs = 4;
    // The longest the reader skips waiting packets at the start.
    static constexpr std::int64_t kMaxBacklogSkipMs = 5000;

protected:
    CVideoConnectorFFmpeg();

    void CancelInitHardware() override;

    // The first IP camera channel child, or null.
    CVideoChannelIPCamera* FindChannel() const;

    bool reportReadError = true;  // the next failing read of the loop is traced
    char streamUrl[kStreamUrlBytes] = {};
    std::atomic<double> frameRate{-1.0};  // Hz; -1 until measured
    std::atomic<CVideoChannelIPCamera*> boundChannel{nullptr};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> readerStopped{true};
    std::int32_t videoStreamIndex = -1;
    ipcamera::AvFormatContextPtr formatContext;
    sinks::AvPacketPtr readPacket;

private:
    static int InterruptCallback(void* self);
    // avformat_open_input, stream information and the video track; the
    // result of the failing step, or 0.
    HRESULT OpenStream(bool firstOpening);
    // Reading thread: gives up the lost input; the next periods reopen it.
    void LoseInput(int readResult);
    void Reconnect();
    // Reading thread: skips what waited since the opening; the first read's result.
    int ReadPastBacklog();
    void CloseStream();
    // Sets the framing of the video track for the channel's sink.
    void AttachFraming();

    ipcamera::OpenOptions openOptions_;
    // Frames go on as soon as they are complete (reading thread, set up
    // where the input is opened).
    ipcamera::CompleteFrames completeFrames_;
    std::atomic<bool> cancelInit_{false};  // ends a blocked opening or measurement
    std::atomic<bool> closing_{false};     // the connector is closing its input
    std::atomic<std::int64_t> interruptDeadline_{0};  // host ticks; 0: none
    platform::ManualResetEvent readerWake_{false};  // ends the pause between attempts
    bool inputLost_ = false;                  // reading thread
    bool skipBacklog_ = false;                // set at the start, reading thread after
    std::int32_t reconnectAttempts_ = 0;      // reading thread
    std::atomic<std::int32_t> reconnects_{0};
    std::uint32_t reconnectPauseMs_ = kReconnectPauseMs;
    std::uint32_t frameRateMeasureMs_ = kFrameRateMeasureMs;
    std::int32_t frameRateFailedReads_ = kFrameRateFailedReads;
};
