#include "ipcamera/video_connector_ffmpeg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "driver/driver_state.h"
#include "driver/parallel_messages.h"
#include "ffmpeg/quiet_log.h"
#include "ipcamera/frame_rate.h"
#include "ipcamera/video_channel_ipcamera.h"
#include "ipcamera/video_system_ipcamera.h"
#include "platform/win32/thread.h"
#include "resources/string_table.h"
#include "sinks/image_sink_picture.h"

namespace {

void CallProcessPeriod(void* userPointer) {
    if (userPointer == nullptr) return;
    (void)static_cast<CVideoConnectorFFmpeg*>(userPointer)->ProcessPeriod();
}

bool IsServerError(int result) {
    return result == AVERROR_HTTP_SERVER_ERROR || result == AVERROR_HTTP_OTHER_4XX;
}

ffmpeg::OpenOptions OptionsOf(const AVDictionary* dictionary) {
    ffmpeg::OpenOptions options;
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        options.emplace_back(entry->key, entry->value);
    }
    return options;
}

}  // namespace

CVideoConnectorFFmpeg::CVideoConnectorFFmpeg() {
    // The reader's stop request ends its blocking read and its pause
    // between reconnection attempts.
    periodicThread.SetWakeHook([this] {
        stopRequested.store(true);
        readerWake_.Set();
        openWake_.Set();
    });
}

int CVideoConnectorFFmpeg::InterruptCallback(void* opaque) {
    auto* self = static_cast<CVideoConnectorFFmpeg*>(opaque);
    if (self->stopRequested.load()) return 1;
    const std::int64_t deadline = self->interruptDeadline_.load();
    return deadline != 0 && driver::TimeStampNow() > deadline ? 1 : 0;
}

// The initialisation thread's wake hook.
void CVideoConnectorFFmpeg::CancelInitHardware() {
    stopRequested.store(true);
    openWake_.Set();
}

void CVideoConnectorFFmpeg::StopThreads() {
    stopRequested.store(true);
    readerWake_.Set();
    openWake_.Set();
    CVideoConnectorAsyncControl::StopThreads();
    // Every thread has ended: the host's thread owns all of it now.
    (void)CloseInput();
}

void CVideoConnectorFFmpeg::StopReader() {
    const bool wasAcquiring = acquiring_;
    acquiring_ = false;
    if (wasAcquiring) {
        driver::TraceWarning(driver::FormatLine(
            "%s: Prepared again while acquiring: the acquisition is stopped first", GetName().c_str()));
    }
    periodicThread.StopAndJoin();
    if (wasAcquiring) {
        if (CVideoChannelIPCamera* channel = boundChannel.load()) {
            (void)channel->StopAcquisition(nullptr);
            (void)channel->FinishAcquisition(nullptr);
        }
    }
}

HRESULT CVideoConnectorFFmpeg::ParalellStart_InitHardware(char16_t* messageBuffer) {
    // The opening replaces the input: nobody else may hold it meanwhile.
    StopReader();
    JoinInitThread();
    stopRequested.store(false);
    openWake_.Reset();
    return CVideoConnectorAsyncControl::ParalellStart_InitHardware(messageBuffer);
}

CVideoChannelIPCamera* CVideoConnectorFFmpeg::FindChannel() const {
    const std::uint16_t count = GetChildNodeCount();
    for (std::uint16_t i = 0; i < count; ++i) {
        if (auto* channel = dynamic_cast<CVideoChannelIPCamera*>(GetChildNode(i))) return channel;
    }
    return nullptr;
}

double CVideoConnectorFFmpeg::GetSampleRate() {
    const CVideoChannelIPCamera* channel = boundChannel.load();
    return channel != nullptr ? channel->GetSampleRate() : 30.0;
}

bool CVideoConnectorFFmpeg::IsAutomaticSampleRate() {
    const auto* system = dynamic_cast<const CVideoSystemIPCamera*>(GetParent());
    return system != nullptr && system->automaticSampleRate;
}

void CVideoConnectorFFmpeg::CloseStream() {
    completeFrames_.Reset();
    formatContext.reset();
    readPacket.reset();
    videoStreamIndex = -1;
}

HRESULT CVideoConnectorFFmpeg::OpenStream(bool firstOpening) {
    const AVIOInterruptCB interrupt{&InterruptCallback, this};
    int result = 0;
    auto open = [&] {
        return ffmpeg::OpenInput(streamUrl, openOptions_, interrupt, &result, &driver::TimeStampNow);
    };
    formatContext = open();
    if (!formatContext && result == AVERROR(EPROTONOSUPPORT)) {
        // The RTSP server refused the configured transport (461 Unsupported
        // transport): the other one is tried once, and kept when it works.
        for (auto& [name, value] : openOptions_) {
            if (name != "rtsp_transport" || (value != "tcp" && value != "udp")) continue;
            const std::string refused = value;
            value = refused == "tcp" ? "udp" : "tcp";
            driver::TraceWarning(driver::FormatLine(
                "%s: The server refused RTSP over %s; trying %s", GetName().c_str(), refused.c_str(),
                value.c_str()));
            formatContext = open();
            // A server may still be taking the refused session down and
            // answer the next one with a server error for a moment.
            for (int retry = 0; !formatContext && retry < kFallbackRetries && IsServerError(result); ++retry) {
                if (openWake_.Wait(kFallbackPauseMs) || stopRequested.load()) break;
                formatContext = open();
            }
            if (!formatContext) value = refused;
            break;
        }
    }
    if (!formatContext) {
        if (!quietOpening_) driver::TraceError(driver::FormatLine(
            "%s: Error 0x%X (%d) in avformat_open_input(%s): %s", GetName().c_str(),
            static_cast<unsigned>(result), result,
            ffmpeg::UrlWithoutCredentials(streamUrl).c_str(), ffmpeg::ErrorText(result).c_str()));
        if (firstOpening) SetStatus(3, resources::LoadString(resources::IDS_INIT_IP_CAMERA));
        return E_FAIL;
    }
    result = avformat_find_stream_info(formatContext.get(), nullptr);
    if (result < 0) {
        if (!quietOpening_) driver::TraceError(driver::FormatLine(
            "%s: Error 0x%X (%d) in avformat_find_stream_info(): %s", GetName().c_str(),
            static_cast<unsigned>(result), result, ffmpeg::ErrorText(result).c_str()));
        return E_FAIL;
    }
    videoStreamIndex = -1;
    for (unsigned i = 0; i < formatContext->nb_streams; ++i) {
        if (formatContext->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            videoStreamIndex = static_cast<std::int32_t>(i);
            break;
        }
    }
    if (videoStreamIndex < 0 ||
        formatContext->streams[videoStreamIndex]->codecpar->codec_id == AV_CODEC_ID_NONE) {
        if (!quietOpening_) {
            driver::TraceError(driver::FormatLine("%s: The stream has no video track with a known codec",
                                                  GetName().c_str()));
        }
        return E_FAIL;
    }
    // Packets of a track that turns up during the reading (in MPEG-TS a
    // damaged packet's identifier makes one) would be held, with every video
    // packet behind them, until its format is known: up to megabytes, tens of
    // seconds of a camera. Such a track is given up after its first packet.
    formatContext->max_probe_packets = 1;
    // A server may describe a video track and send nothing on it: the
    // stream counts as open only once a picture told its size.
    const AVCodecParameters* video = formatContext->streams[videoStreamIndex]->codecpar;
    if (video->width <= 0 || video->height <= 0) {
        if (!quietOpening_) driver::TraceError(driver::FormatLine(
            "%s: No video arrived while the stream was opened: its picture size is unknown",
            GetName().c_str()));
        return E_FAIL;
    }
    readPacket = ffmpeg::MakePacket();
    return readPacket ? S_OK : E_OUTOFMEMORY;
}

HRESULT CVideoConnectorFFmpeg::InitHardware(char16_t* messageBuffer) {
    // Every opening starts from a closed connector with no reader: called on
    // the host's thread, it stops the reader itself; on the initialisation
    // thread the start pass has done so.
    if (!OnInitThread()) {
        StopReader();
        JoinInitThread();
        stopRequested.store(false);
        openWake_.Reset();
    }
    reportReadError = true;
    SetStatus(0, "");
    boundChannel.store(nullptr);
    frameRate.store(-1.0);
    reconnects_.store(0);
    inputLost_ = false;
    lastHandedArrival_ = 0;
    lastHandedStreamTicks_.reset();
    CloseStream();

    CVideoChannelIPCamera* channel = FindChannel();
    if (channel == nullptr || !channel->IsValidAndActive()) return E_FAIL;
    boundChannel.store(channel);

    const std::string name = GetName();
    CParallelMessageCallback::AddEntry(name.c_str());

    AVDictionary* options = nullptr;
    const HRESULT built = BuildStreamUrl(&options);
    openOptions_ = OptionsOf(options);
    av_dict_free(&options);
    if (FAILED(built)) {
        SetStatus(3, resources::LoadString(resources::IDS_INIT_IP_CAMERA));
        boundChannel.store(nullptr);
        CParallelMessageCallback::RemoveEntry(name.c_str());
        return E_FAIL;
    }

    HRESULT result = OpenStream(true);
    if (FAILED(result)) {
        // A camera that is not there yet (late power-up, a sender not yet
        // sending) is opened again during the acquisition on the schedule of
        // a lost one: the channel stays bound, without a sink until then.
        CloseStream();
        channel->ReleaseSink();
        inputLost_ = true;
        sinkPending_ = true;
        reconnectAttempts_ = 0;
        CParallelMessageCallback::RemoveEntry(name.c_str());
        return E_FAIL;
    }
    sinkPending_ = false;
    if (IsAutomaticSampleRate()) (void)DetermineFrameRate();
    result = channel->InitHardware(messageBuffer, formatContext->streams[videoStreamIndex]);
    AttachFraming();
    CParallelMessageCallback::RemoveEntry(name.c_str());
    return result;
}

void CVideoConnectorFFmpeg::AttachFraming() {
    // A picture goes to the host as soon as its frame is complete. Groups of
    // pictures go only at the next key frame anyway and keep FFmpeg's
    // framing. VACQ_FRAMES_AT_NEXT_START=1 keeps it for pictures too (for
    // comparison: a frame is then handed on when the next one begins).
    const CVideoChannelIPCamera* channel = boundChannel.load();
    const bool pictures =
        channel != nullptr && dynamic_cast<const CImageSink_Picture*>(channel->GetSink()) != nullptr;
    const char* atNextStart = std::getenv("VACQ_FRAMES_AT_NEXT_START");
    const bool enabled = pictures && !(atNextStart != nullptr && std::strcmp(atNextStart, "1") == 0);
    completeFrames_.Attach(formatContext.get(), videoStreamIndex, enabled);
}

HRESULT CVideoConnectorFFmpeg::DetermineFrameRate() {
    // The open input's packets on the host clock; a read blocked at the
    // deadline is interrupted, and a cancelled initialisation ends the reading.
    class InputFrames final : public ipcamera::FrameRateSource {
    public:
        explicit InputFrames(CVideoConnectorFFmpeg& connector) : c_(connector) {}
        ipcamera::FrameRead Read() override {
            const int r = av_read_frame(c_.formatContext.get(), c_.readPacket.get());
            const bool video = r >= 0 && c_.readPacket->stream_index == c_.videoStreamIndex;
            av_packet_unref(c_.readPacket.get());
            if (r < 0) return ipcamera::FrameRead::kFailed;
            return video ? ipcamera::FrameRead::kVideo : ipcamera::FrameRead::kOther;
        }
        std::int64_t Now() override { return driver::TimeStampNow(); }
        void StartedUntil(std::int64_t deadline) override { c_.interruptDeadline_.store(deadline); }
        bool Cancelled() override { return c_.stopRequested.load(); }

    private:
        CVideoConnectorFFmpeg& c_;
    };

    (void)av_read_play(formatContext.get());
    CParallelMessageCallback::ReportStatus();
    InputFrames frames(*this);
    const ipcamera::FrameRateMeasurement m = ipcamera::MeasureFrameRate(
        frames, CQuorNode::GetTimeStampFrequency(), frameRateMeasureMs_, frameRateFailedReads_);
    interruptDeadline_.store(0);
    (void)av_read_pause(formatContext.get());

    if (!m.determined) {
        driver::TraceWarning(driver::FormatLine(
            "%s: Video stream: frame rate not determined: %d of %d frames in %u ms - failed calls "
            "to av_read_frame(): %d - frame duration too long %d - frame duration too short %d",
            GetName().c_str(), m.frames, kFrameRateIntervals, frameRateMeasureMs_, m.failed, m.tooLong,
            m.tooShort));
        return S_OK;
    }
    frameRate.store(m.rate);
    driver::TraceInformation(driver::FormatLine(
        "%s: Video stream: frame rate determined by reading %d frames: %f Hz - failed calls to "
        "av_read_frame(): %d - frame duration too long %d - frame duration too short %d - fps1: "
        "%lf; fps2: %lf",
        GetName().c_str(), m.frames, m.fpsAll, m.failed, m.tooLong, m.tooShort, m.fps1, m.fps2));
    return S_OK;
}

HRESULT CVideoConnectorFFmpeg::PrepareAcquisition(char16_t* messageBuffer) {
    CVideoChannelIPCamera* channel = boundChannel.load();
    if (channel != nullptr) (void)channel->PrepareAcquisition(messageBuffer);
    reportReadError = true;
    const double rateHz = GetSampleRate();
    if (rateHz > kMaxRateHz) return E_FAIL;
    // A worker of an earlier acquisition has ended before the interrupt
    // state is cleared for the new one.
    StopReader();
    stopRequested.store(false);
    openWake_.Reset();
    // Until the start the reader drains the open input: other cameras may
    // take seconds to open, and meanwhile this one's backlog would fill the
    // socket and hold its live pictures back after the start.
    const bool drain = channel != nullptr && formatContext != nullptr && !inputLost_;
    holdReader_.store(drain);
    draining_.store(drain);
    skippedEarly_ = 0;
    const HRESULT started = periodicThread.Start(rateHz, this, &CallProcessPeriod);
    if (SUCCEEDED(started) && drain && FAILED(periodicThread.Trigger())) {
        draining_.store(false);
        holdReader_.store(false);
    }
    return started;
}

void CVideoConnectorFFmpeg::EndDraining() {
    // The reader ends its loop after the read under way (a read cut short
    // could leave an RTSP stream over TCP in the middle of a packet); a read
    // that waits on a camera gone quiet is interrupted after a while.
    std::unique_lock lock(drainMutex_);
    draining_.store(false);
    if (!drainLeft_.wait_for(lock, std::chrono::milliseconds(kDrainHandOverMs), [this] { return !inDrain_; })) {
        interruptDeadline_.store(1);
        drainLeft_.wait(lock, [this] { return !inDrain_; });
    }
    // The reader is held now; an interrupt raised just as it let go must not
    // end its next call.
    interruptDeadline_.store(0);
}

void CVideoConnectorFFmpeg::SkipEarlyPacket(CImageSink* sink) {
    ++skippedEarly_;
    // Decoded all the same, so that the first live picture does not wait
    // for the camera's next key frame.
    completeFrames_.Push(readPacket.get(), [sink](const AVPacket* frame) {
        if (sink != nullptr) sink->PrimeDecoder(frame);
    });
}

void CVideoConnectorFFmpeg::DrainBeforeStart() {
    {
        // Either the host's thread sees inDrain_, or this sees the end of the draining.
        std::lock_guard lock(drainMutex_);
        if (!draining_.load() || stopRequested.load() || !formatContext || inputLost_) return;
        inDrain_ = true;
    }
    (void)av_read_play(formatContext.get());
    CVideoChannelIPCamera* channel = boundChannel.load();
    CImageSink* sink = channel != nullptr ? channel->GetSink() : nullptr;
    const std::int64_t bound = VideoSilenceBoundTicks();
    ArmVideoWatchdog(bound);
    while (draining_.load() && !stopRequested.load()) {
        const int r = av_read_frame(formatContext.get(), readPacket.get());
        if (r < 0) {
            av_packet_unref(readPacket.get());
            // A read that the start or a stop ended is no failure of the stream.
            if (draining_.load() && !stopRequested.load()) LoseInput(r);
            break;
        }
        if (readPacket->stream_index == videoStreamIndex) {
            ArmVideoWatchdog(bound);
            SkipEarlyPacket(sink);
        }
        av_packet_unref(readPacket.get());
    }
    interruptDeadline_.store(0);
    {
        std::lock_guard lock(drainMutex_);
        inDrain_ = false;
    }
    drainLeft_.notify_all();
}

HRESULT CVideoConnectorFFmpeg::StartAcquisition(char16_t* messageBuffer) {
    CVideoChannelIPCamera* channel = boundChannel.load();
    if (channel == nullptr || !channel->IsValidAndActive()) return S_OK;
    if (acquiring_) {
        // The reader owns the input and the sink: a second start would
        // change them under it.
        driver::TraceError(driver::FormatLine(
            "%s: StartAcquisition refused: the acquisition runs already", GetName().c_str()));
        return E_FAIL;
    }
    readerWake_.Reset();
    // The reader lets go of the input before the start takes it over.
    const bool drained = holdReader_.load();
    EndDraining();
    skipBacklog_ = true;
    if (formatContext && !drained) (void)av_read_play(formatContext.get());

    startOffset_ = OffsetFromSystemStart();
    if (CImageSink* sink = channel->GetSink()) sink->SetStartOffset(startOffset_);
    readArrival_.Restart();  // the reader is not running yet
    (void)channel->StartAcquisition(messageBuffer);
    holdReader_.store(false);
    const HRESULT triggered = periodicThread.Trigger();
    acquiring_ = SUCCEEDED(triggered);
    return triggered;
}

std::int64_t CVideoConnectorFFmpeg::OffsetFromSystemStart() const {
    if (const auto* system = dynamic_cast<const CVideoSystemIPCamera*>(GetParent())) {
        const std::int64_t now = driver::TimeStampNow();
        const std::int64_t systemStart = system->acquisitionStartTime.load();
        if (now > systemStart) return now - systemStart;
    }
    return 0;
}

HRESULT CVideoConnectorFFmpeg::ProcessPeriod() {
    if (stopRequested.load()) return S_OK;
    // Between the preparation and the start the reader only drains.
    if (holdReader_.load()) {
        if (draining_.load()) DrainBeforeStart();
        return S_OK;
    }
    // An initialisation whose wait gave up still owns the input.
    CVideoChannelIPCamera* channel = boundChannel.load();
    if (!initDoneEvent.IsSet() || channel == nullptr) return S_OK;
    if (inputLost_ || !formatContext) {
        Reconnect();
        return S_OK;
    }

    AVPacket* packet = readPacket.get();
    // A frame goes on with the arrival of the read that completed it.
    std::int64_t readStart = driver::TimeStampNow();
    const ipcamera::CompleteFrames::HandOn handOn = [this, channel, &readStart](const AVPacket* frame) {
        NotePacketArrival(channel, frame, readStart);
        (void)channel->HandlePacket(frame);
    };
    // The watchdog: a read ends when no video packet came for the bound,
    // whatever else arrives (other tracks, or data that never completes a
    // video packet).
    const std::int64_t bound = VideoSilenceBoundTicks();
    ArmVideoWatchdog(bound);
    int r = skipBacklog_ ? ReadPastBacklog()
            : catchUp_   ? HandOnBurstAfterReopening(channel, &readStart)
                         : av_read_frame(formatContext.get(), packet);
    while (r >= 0) {
        if (packet->stream_index == videoStreamIndex) {
            ArmVideoWatchdog(bound);
            completeFrames_.Push(packet, handOn);
        }
        if (stopRequested.load()) break;
        av_packet_unref(packet);
        readStart = driver::TimeStampNow();
        r = av_read_frame(formatContext.get(), packet);
    }
    av_packet_unref(packet);
    interruptDeadline_.store(0);

    // A read that the stop itself interrupted is no failure of the stream.
    if (stopRequested.load()) return S_OK;
    if (r == AVERROR_EXIT) {
        videoStalls_.fetch_add(1);
        driver::TraceWarning(driver::FormatLine(
            "%s: No video packet for %lld ms although the stream is open; opening it again",
            GetName().c_str(),
            static_cast<long long>(bound / std::max<std::int64_t>(CQuorNode::GetTimeStampFrequency() / 1000, 1))));
        LoseInput(r);
        return S_OK;
    }
    if (r < 0) {
        if (reportReadError) {
            driver::TraceError(driver::FormatLine("%s: Error 0x%X (%d) in av_read_frame(): %s",
                                                  GetName().c_str(), static_cast<unsigned>(r), r,
                                                  ffmpeg::ErrorText(r).c_str()));
            reportReadError = false;
        }
        LoseInput(r);
    }
    return S_OK;
}

void CVideoConnectorFFmpeg::NotePacketArrival(CVideoChannelIPCamera* channel,
                                              const AVPacket* packet, std::int64_t readStart) {
    CImageSink* sink = channel->GetSink();
    if (sink == nullptr) return;
    const AVStream* stream = formatContext->streams[videoStreamIndex];
    const AVRational ticks{1, static_cast<int>(CQuorNode::GetTimeStampFrequency())};
    // Packets come in decode order: held ones continue the decode time.
    const std::int64_t streamTime = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    std::optional<std::int64_t> streamTicks;
    if (streamTime != AV_NOPTS_VALUE) streamTicks = av_rescale_q(streamTime, stream->time_base, ticks);
    const AVRational rate = stream->r_frame_rate;
    const std::int64_t frameTicks =
        rate.num > 0 && rate.den > 0 ? av_rescale_q(1, av_inv_q(rate), ticks) : 0;
    std::int64_t arrival = readArrival_.Arrival(readStart, driver::TimeStampNow(), streamTicks, frameTicks);
    // Capture-time stamps take the time the frame began to come: its first
    // datagram met the link's delay, while its last one met the delay of
    // every datagram before it as well, and a frame held through a stall
    // began before the stall.
    if (sink->GetStampMode() == StampMode::kCapture && packet->pos >= 0) {
        if (const ffmpeg::ReadTimes* times = ffmpeg::ReadTimesOf(formatContext.get())) {
            if (const auto first = times->TimeOf(packet->pos)) arrival = std::min(arrival, *first);
        }
    }
    sink->SetPacketArrival(arrival);
    lastHandedArrival_ = arrival;
    const std::int64_t decodeTime = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (decodeTime != AV_NOPTS_VALUE) lastHandedStreamTicks_ = av_rescale_q(decodeTime, stream->time_base, ticks);
}

int CVideoConnectorFFmpeg::HandOnBurstAfterReopening(CVideoChannelIPCamera* channel,
                                                     std::int64_t* liveReadStart) {
    // A stream opened again often begins with a burst: what the opening read
    // ahead, what the server kept for a client while it was away, or frames
    // an encoder gives out together as it starts. Handed on as read, a burst
    // would carry one arrival for a second of video and the stamps would
    // squeeze it into a few milliseconds. The burst's last frame came about
    // live; the ones before it are taken to have come at the stream's own
    // pace before it (never later than read, never before the last frame
    // handed on before the loss). The burst ends at the first read that
    // waited for its packet, which goes on as usual. Arrival stamps keep the
    // time each packet was read.
    catchUp_ = false;
    const CImageSink* stampingSink = channel->GetSink();
    if (stampingSink == nullptr || stampingSink->GetStampMode() != StampMode::kCapture) {
        *liveReadStart = driver::TimeStampNow();
        return av_read_frame(formatContext.get(), readPacket.get());
    }
    const std::int64_t ticksPerMs = std::max<std::int64_t>(CQuorNode::GetTimeStampFrequency() / 1000, 1);
    const AVStream* stream = formatContext->streams[videoStreamIndex];
    const AVRational rate = stream->r_frame_rate;
    const double rateHz = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 25.0;
    const auto waitedMs = std::max<std::int64_t>(kBacklogReadMs, static_cast<std::int64_t>(500.0 / rateHz));
    const AVRational ticks{1, static_cast<int>(CQuorNode::GetTimeStampFrequency())};
    // Decode time (else presentation time) on the host clock: packets come in decode order.
    auto streamTicksOf = [&](const AVPacket* p) -> std::optional<std::int64_t> {
        const std::int64_t t = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
        if (t == AV_NOPTS_VALUE) return std::nullopt;
        return av_rescale_q(t, stream->time_base, ticks);
    };
    struct Held {
        ffmpeg::AvPacketPtr packet;
        std::int64_t readEnd;
    };
    std::vector<Held> burst;
    const std::int64_t start = driver::TimeStampNow();
    const std::int64_t silenceBound = VideoSilenceBoundTicks();
    int r = 0;
    for (;;) {
        const std::int64_t readStart = driver::TimeStampNow();
        r = av_read_frame(formatContext.get(), readPacket.get());
        const std::int64_t readEnd = driver::TimeStampNow();
        *liveReadStart = readStart;
        if (r < 0 || stopRequested.load()) break;
        if (readPacket->stream_index != videoStreamIndex) {
            av_packet_unref(readPacket.get());
            continue;
        }
        ArmVideoWatchdog(silenceBound);
        const bool waited = (readEnd - readStart) / ticksPerMs >= waitedMs;
        if (waited || burst.size() >= kMaxBurstPackets || (readEnd - start) / ticksPerMs >= kMaxBacklogSkipMs) {
            break;  // readPacket holds a live packet: the caller hands it on
        }
        // A stream whose time carries on from before the loss (the same
        // camera, its backlog held by a link) keeps its stamps' anchor: its
        // burst is stamped by its stream time as it is read.
        if (burst.empty() && lastHandedStreamTicks_) {
            if (const std::optional<std::int64_t> own = streamTicksOf(readPacket.get())) {
                const std::int64_t since = *own - *lastHandedStreamTicks_;
                if (since > 0 && since <= readEnd - lastHandedArrival_ + CQuorNode::GetTimeStampFrequency()) break;
            }
        }
        ffmpeg::AvPacketPtr held = ffmpeg::MakePacket();
        if (held == nullptr || av_packet_ref(held.get(), readPacket.get()) < 0) break;
        burst.push_back({std::move(held), readEnd});
        av_packet_unref(readPacket.get());
    }
    if (burst.empty()) return r;

    const Held& last = burst.back();
    const std::optional<std::int64_t> lastTicks = streamTicksOf(last.packet.get());
    // A packet without stream time is taken to have come a frame interval
    // before the next one.
    const std::int64_t frameTicks = av_rescale_q(1, av_inv_q(av_d2q(rateHz, 1000)), ticks);
    std::vector<std::int64_t> arrivals(burst.size());
    std::int64_t next = last.readEnd + frameTicks;
    for (std::size_t i = burst.size(); i-- > 0;) {
        const std::optional<std::int64_t> own = streamTicksOf(burst[i].packet.get());
        std::int64_t arrival = std::min(burst[i].readEnd, next - frameTicks);
        if (own && lastTicks && *own <= *lastTicks) arrival = std::min(arrival, last.readEnd - (*lastTicks - *own));
        arrivals[i] = arrival;
        next = arrival;
    }
    std::int64_t previous = lastHandedArrival_;
    CImageSink* sink = channel->GetSink();
    for (std::size_t i = 0; i < burst.size(); ++i) {
        Held& h = burst[i];
        const std::int64_t arrival = std::max(arrivals[i], previous + 1);
        previous = arrival;
        completeFrames_.Push(h.packet.get(), [&](const AVPacket* frame) {
            if (sink != nullptr) sink->SetPacketArrival(arrival);
            (void)channel->HandlePacket(frame);
        });
        if (stopRequested.load()) break;
    }
    lastHandedArrival_ = previous;
    driver::TraceInformation(driver::FormatLine(
        "%s: %d video packets came in one burst after the opening; handed on at the stream's pace",
        GetName().c_str(), static_cast<int>(burst.size())));
    return r;
}

int CVideoConnectorFFmpeg::ReadPastBacklog() {
    // What the stream sent between its opening and the start waits in the
    // socket and in the reader's buffers. Handed on now it would come as a
    // burst of old pictures stamped with the time of the start, so it is
    // skipped (and counted): a video packet that was waiting follows the one
    // before at once, a live one after the camera's frame interval. Only the
    // video track's own packets are timed (other tracks, audio above all,
    // come between them at any pace). Two waits in a row mark the live
    // stream, so that a reader held up once by a busy machine does not take
    // the rest of the backlog for live pictures.
    skipBacklog_ = false;
    const std::int64_t ticksPerMs = std::max<std::int64_t>(CQuorNode::GetTimeStampFrequency() / 1000, 1);
    // Half the stream's frame interval (25 Hz when it gives none), at least kBacklogReadMs.
    const AVRational rate = formatContext->streams[videoStreamIndex]->r_frame_rate;
    const double rateHz = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 25.0;
    const auto waitedMs = std::max<std::int64_t>(kBacklogReadMs, static_cast<std::int64_t>(500.0 / rateHz));
    const std::int64_t start = driver::TimeStampNow();
    CVideoChannelIPCamera* channel = boundChannel.load();
    CImageSink* sink = channel != nullptr ? channel->GetSink() : nullptr;
    std::int32_t skipped = 0;
    bool waitedBefore = false;
    // Only the time spent inside reads since the last video packet counts as
    // waiting: priming the decoder with a skipped packet takes time of its
    // own (much of it on a slow or busy machine), and that time must not make
    // a waiting packet look live.
    std::int64_t blockedSinceVideo = 0;
    const std::int64_t silenceBound = VideoSilenceBoundTicks();
    int r;
    for (;;) {
        const std::int64_t readStart = driver::TimeStampNow();
        r = av_read_frame(formatContext.get(), readPacket.get());
        const std::int64_t now = driver::TimeStampNow();
        blockedSinceVideo += now - readStart;
        if (r < 0 || stopRequested.load()) break;
        if ((now - start) / ticksPerMs >= kMaxBacklogSkipMs) break;
        if (readPacket->stream_index == videoStreamIndex) {
            ArmVideoWatchdog(silenceBound);
            const bool waited = blockedSinceVideo / ticksPerMs >= waitedMs;
            blockedSinceVideo = 0;
            if (waited && waitedBefore) break;
            waitedBefore = waited;
            ++skipped;
            // Decoded all the same, so that the first live picture does not
            // wait for the camera's next key frame.
            completeFrames_.Push(readPacket.get(), [&](const AVPacket* frame) {
                if (sink != nullptr) sink->PrimeDecoder(frame);
            });
        }
        av_packet_unref(readPacket.get());
    }
    // With what was drained between the preparation and the start.
    skipped += skippedEarly_;
    skippedEarly_ = 0;
    if (skipped > 0) {
        driver::TraceInformation(driver::FormatLine(
            "%s: %d video packets received before the start of the acquisition were skipped",
            GetName().c_str(), skipped));
    }
    return r;
}

std::int64_t CVideoConnectorFFmpeg::VideoSilenceBoundTicks() const {
    const std::int64_t ticksPerMs = std::max<std::int64_t>(CQuorNode::GetTimeStampFrequency() / 1000, 1);
    const AVRational rate = formatContext->streams[videoStreamIndex]->r_frame_rate;
    const double rateHz = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 25.0;
    const auto intervalsMs = static_cast<std::int64_t>(kVideoSilenceIntervals * 1000.0 / std::max(rateHz, 0.1));
    return std::max<std::int64_t>(videoSilenceMs_, intervalsMs) * ticksPerMs;
}

void CVideoConnectorFFmpeg::ArmVideoWatchdog(std::int64_t boundTicks) {
    interruptDeadline_.store(driver::TimeStampNow() + boundTicks);
}

void CVideoConnectorFFmpeg::LoseInput(int readResult) {
    // Measured with the cameras at hand: after end-of-file (TCP, RTSP) or a
    // time-out (UDP) every later read of the same input fails, while a fresh
    // opening works as soon as the camera is back.
    driver::TraceWarning(driver::FormatLine(
        "%s: Video stream lost (%s); opening it again", GetName().c_str(),
        ffmpeg::ErrorText(readResult).c_str()));
    inputLost_ = true;
    reconnectAttempts_ = 0;
    completeFrames_.Reset();
    formatContext.reset();
}

std::uint32_t CVideoConnectorFFmpeg::ReconnectPause(std::int32_t attempt, std::uint32_t firstMs,
                                                    std::uint32_t maxMs, double spread) {
    double pause = firstMs;
    for (std::int32_t i = 1; i < attempt && pause < maxMs; ++i) pause *= 2.0;
    pause = std::min<double>(pause, maxMs);
    pause *= 1.0 + kReconnectJitter * std::clamp(spread, -1.0, 1.0);
    return static_cast<std::uint32_t>(std::clamp(std::lround(pause), 1L, static_cast<long>(std::max(maxMs, 1u))));
}

void CVideoConnectorFFmpeg::Reconnect() {
    // The pauses keep a camera that is away from being asked every second
    // for as long as it is away; a stop ends them at once.
    if (seed_ == 0) seed_ = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this) ^
                                                       static_cast<std::uintptr_t>(driver::TimeStampNow())) |
                            1u;
    seed_ = seed_ * 1664525u + 1013904223u;
    const double spread = static_cast<double>(seed_ >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
    const std::uint32_t pauseMs =
        ReconnectPause(reconnectAttempts_ + 1, reconnectPauseMs_, reconnectPauseMaxMs_, spread);
    if (readerWake_.Wait(pauseMs) || stopRequested.load()) return;
    ++reconnectAttempts_;
    CloseStream();
    // The first failed attempt is traced in full (FFmpeg's lines too), the
    // others are counted; a camera away at the preparation was traced there.
    quietOpening_ = reconnectAttempts_ > 1 || sinkPending_;
    HRESULT opened = S_OK;
    {
        std::optional<ffmpeg::QuietLog> quiet;
        if (quietOpening_) quiet.emplace();
        opened = OpenStream(false);
    }
    quietOpening_ = false;
    if (FAILED(opened)) {
        formatContext.reset();
        return;
    }
    inputLost_ = false;
    reconnects_.fetch_add(1);
    readArrival_.Restart();
    catchUp_ = true;
    CVideoChannelIPCamera* channel = boundChannel.load();
    if (sinkPending_ && channel != nullptr) {
        // First opening of a camera that was away at the preparation: the
        // channel makes its sink now and joins the running acquisition.
        sinkPending_ = false;
        driver::TraceInformation(driver::FormatLine(
            "%s: Video stream opened during the acquisition after %d attempt(s)", GetName().c_str(),
            reconnectAttempts_));
        (void)channel->InitHardware(nullptr, formatContext->streams[videoStreamIndex]);
        (void)channel->PrepareAcquisition(nullptr);
        // Stamped like the pictures of a camera that was there from the
        // start: the offset is the connector's own start delay.
        if (CImageSink* sink = channel->GetSink()) sink->SetStartOffset(startOffset_);
        (void)channel->StartAcquisition(nullptr);
    } else {
        driver::TraceInformation(driver::FormatLine("%s: Video stream open again after %d attempt(s)",
                                                    GetName().c_str(), reconnectAttempts_));
        if (channel != nullptr) {
            if (CImageSink* sink = channel->GetSink()) sink->OnStreamRestart();
        }
    }
    // The channel has its sink now.
    AttachFraming();
    (void)av_read_play(formatContext.get());
}

HRESULT CVideoConnectorFFmpeg::StopAcquisition(char16_t* messageBuffer) {
    CVideoChannelIPCamera* channel = boundChannel.load();
    if (channel == nullptr || !channel->IsValidAndActive()) return S_OK;
    acquiring_ = false;
    // The worker's stop request raises the interrupt state (its wake hook),
    // which ends a blocking read; Stop waits for the worker within its bound.
    // The channel is stopped once the reader has let go of it (the reader
    // may be making the sink of a camera that came late); otherwise the
    // finish does it after joining the reader.
    const HRESULT stopped = periodicThread.Stop();
    if (!ReaderStopped()) {
        driver::TraceInformation(driver::FormatLine(
            "%s: PacketId(%d) - Thread for video acquisition could not be stopped in "
            "'StopAcquisition()'.",
            channel->GetName().c_str(), static_cast<int>(channel->GetId())));
        return stopped;
    }
    (void)channel->StopAcquisition(messageBuffer);
    return stopped;
}

HRESULT CVideoConnectorFFmpeg::FinishAcquisition(char16_t* messageBuffer) {
    CVideoChannelIPCamera* channel = boundChannel.load();
    if (channel == nullptr || !channel->IsValidAndActive()) return S_OK;
    acquiring_ = false;
    // The input and the sink belong to the reader until its worker has
    // ended: the channel is finished only after that (a finish without a
    // stop stops it here).
    (void)periodicThread.Stop();
    if (!ReaderStopped()) {
        driver::TraceInformation(driver::FormatLine(
            "%s: PacketId(%d) - Thread for video acquisition could not be stopped in "
            "'FinishAcquisition()'. Waiting for it before finishing.",
            channel->GetName().c_str(), static_cast<int>(channel->GetId())));
    }
    periodicThread.StopAndJoin();
    if (formatContext) (void)av_read_pause(formatContext.get());
    (void)channel->FinishAcquisition(messageBuffer);
    return S_OK;
}

HRESULT CVideoConnectorFFmpeg::CloseInput() {
    // An opening still under way owns the input until it has ended, and the
    // reader until its worker has ended.
    stopRequested.store(true);
    openWake_.Set();
    JoinInitThread();
    periodicThread.StopAndJoin();
    acquiring_ = false;
    CVideoChannelIPCamera* channel = boundChannel.load();
    if (channel != nullptr && channel->IsValidAndActive()) {
        if (formatContext) {
            (void)channel->StopAcquisition(nullptr);
            (void)FinishAcquisition(nullptr);
            CloseStream();
        }
        readPacket.reset();
        boundChannel.store(nullptr);
    }
    return S_OK;
}
