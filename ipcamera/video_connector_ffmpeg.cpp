#include "ipcamera/video_connector_ffmpeg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "driver/driver_state.h"
#include "driver/parallel_messages.h"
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

// Polls of the stop and finish waits.
constexpr int kStopPolls = 25;
constexpr int kFinishPolls = 10;
constexpr std::uint32_t kPollMs = 10;

ipcamera::OpenOptions OptionsOf(const AVDictionary* dictionary) {
    ipcamera::OpenOptions options;
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        options.emplace_back(entry->key, entry->value);
    }
    return options;
}

}  // namespace

CVideoConnectorFFmpeg::CVideoConnectorFFmpeg() = default;

int CVideoConnectorFFmpeg::InterruptCallback(void* opaque) {
    auto* self = static_cast<CVideoConnectorFFmpeg*>(opaque);
    if (self->cancelInit_.load() || self->stopRequested.load() || self->closing_.load()) return 1;
    const std::int64_t deadline = self->interruptDeadline_.load();
    return deadline != 0 && driver::TimeStampNow() > deadline ? 1 : 0;
}

void CVideoConnectorFFmpeg::CancelInitHardware() { cancelInit_.store(true); }

void CVideoConnectorFFmpeg::StopThreads() {
    closing_.store(true);
    cancelInit_.store(true);
    stopRequested.store(true);
    readerWake_.Set();
    CVideoConnectorAsyncControl::StopThreads();
    // Every thread has ended: the host's thread owns all of it now.
    (void)CloseInput();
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
    formatContext = ipcamera::OpenInput(streamUrl, openOptions_, interrupt, &result);
    if (!formatContext) {
        driver::TraceError(driver::FormatLine(
            "%s: Error 0x%X (%d) in avformat_open_input(%s): %s", GetName().c_str(),
            static_cast<unsigned>(result), result,
            ipcamera::UrlWithoutCredentials(streamUrl).c_str(), ipcamera::ErrorText(result).c_str()));
        if (firstOpening) SetStatus(3, resources::LoadString(resources::IDS_INIT_IP_CAMERA));
        return E_FAIL;
    }
    result = avformat_find_stream_info(formatContext.get(), nullptr);
    if (result < 0) {
        driver::TraceError(driver::FormatLine(
            "%s: Error 0x%X (%d) in avformat_find_stream_info(): %s", GetName().c_str(),
            static_cast<unsigned>(result), result, ipcamera::ErrorText(result).c_str()));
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
        driver::TraceError(driver::FormatLine("%s: The stream has no video track with a known codec",
                                              GetName().c_str()));
        return E_FAIL;
    }
    readPacket = sinks::MakePacket();
    return readPacket ? S_OK : E_OUTOFMEMORY;
}

HRESULT CVideoConnectorFFmpeg::InitHardware(char16_t* messageBuffer) {
    // Every opening starts from a closed connector; the reader does not run
    // now (its acquisition ended, or its worker was never released).
    reportReadError = true;
    SetStatus(0, "");
    boundChannel.store(nullptr);
    stopRequested.store(false);
    cancelInit_.store(false);
    closing_.store(false);
    frameRate.store(-1.0);
    reconnects_.store(0);
    inputLost_ = false;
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
        // A failed open leaves no input and no channel; a stream without
        // information or video keeps its input until the next opening.
        if (!formatContext) boundChannel.store(nullptr);
        CParallelMessageCallback::RemoveEntry(name.c_str());
        return E_FAIL;
    }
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
    (void)av_read_play(formatContext.get());
    const std::int64_t frequency = CQuorNode::GetTimeStampFrequency();
    const double perMs = static_cast<double>(frequency) / 1000.0;
    const double perTenth = static_cast<double>(frequency) / 0.1;
    const auto shortest = static_cast<std::int64_t>(std::min(perMs, perTenth));
    const auto longest = static_cast<std::int64_t>(std::max(perMs, perTenth));

    std::int64_t table[kFrameRateIntervals] = {};
    CParallelMessageCallback::ReportStatus();
    const std::int64_t start = driver::TimeStampNow();
    std::int64_t previous = start;
    std::int32_t failed = 0;
    std::int32_t tooShort = 0;
    std::int32_t tooLong = 0;
    std::int32_t needed = kFrameRateIntervals;
    // A stream that stops delivering must not hold the initialisation: the
    // measurement ends after its time or after too many failed reads, and a
    // read blocked at the deadline is interrupted.
    const std::int64_t deadline =
        start + static_cast<std::int64_t>(frameRateMeasureMs_) * std::max<std::int64_t>(frequency / 1000, 1);
    interruptDeadline_.store(deadline);
    while (needed > 0 && failed < frameRateFailedReads_ && driver::TimeStampNow() <= deadline &&
           !cancelInit_.load()) {
        const int r = av_read_frame(formatContext.get(), readPacket.get());
        if (r < 0) {
            ++failed;
        } else if (readPacket->stream_index == videoStreamIndex) {
            const std::int64_t now = driver::TimeStampNow();
            const std::int64_t d = now - previous;
            if (d < shortest) {
                ++tooShort;
            } else if (d > longest) {
                ++tooLong;
            } else {
                table[kFrameRateIntervals - needed] = d;
                --needed;
            }
            previous = now;
        }
        av_packet_unref(readPacket.get());
    }
    interruptDeadline_.store(0);
    (void)av_read_pause(formatContext.get());

    const std::int32_t n = kFrameRateIntervals - needed;
    if (needed > 0) {
        driver::TraceWarning(driver::FormatLine(
            "%s: Video stream: frame rate not determined: %d of %d frames in %u ms - failed calls "
            "to av_read_frame(): %d - frame duration too long %d - frame duration too short %d",
            GetName().c_str(), n, kFrameRateIntervals, frameRateMeasureMs_, failed, tooLong, tooShort));
        return S_OK;
    }
    const double ticksPerSecond = static_cast<double>(frequency);
    const double fpsAll = 1.0 / ((static_cast<double>(previous - start) / ticksPerSecond) / n);
    // The first entry (from the start of the measurement to the first
    // accepted frame) stays out of the averages.
    double sumUp = 0.0;
    for (int i = 1; i < kFrameRateIntervals; ++i) sumUp += static_cast<double>(table[i]);
    double sumDown = 0.0;
    for (int i = kFrameRateIntervals - 1; i >= 1; --i) sumDown += static_cast<double>(table[i]);
    const double fps1 = 1.0 / ((sumUp / ticksPerSecond) / 20.0);
    const double fps2 = 1.0 / ((sumDown / ticksPerSecond) / 20.0);
    frameRate.store(static_cast<double>(static_cast<std::int64_t>(fps2 * 100.0 + 0.5)) * 0.01);
    driver::TraceInformation(driver::FormatLine(
        "%s: Video stream: frame rate determined by reading %d frames: %f Hz - failed calls to "
        "av_read_frame(): %d - frame duration too long %d - frame duration too short %d - fps1: "
        "%lf; fps2: %lf",
        GetName().c_str(), n, fpsAll, failed, tooLong, tooShort, fps1, fps2));
    return S_OK;
}

HRESULT CVideoConnectorFFmpeg::PrepareAcquisition(char16_t* messageBuffer) {
    if (CVideoChannelIPCamera* channel = boundChannel.load()) (void)channel->PrepareAcquisition(messageBuffer);
    reportReadError = true;
    const double rateHz = GetSampleRate();
    if (rateHz > kMaxRateHz) return E_FAIL;
    periodicThread.SetWakeHook([this] { readerWake_.Set(); });
    return periodicThread.Start(rateHz, this, &CallProcessPeriod);
}

HRESULT CVideoConnectorFFmpeg::StartAcquisition(char16_t* messageBuffer) {
    CVideoChannelIPCamera* channel = boundChannel.load();
    if (channel == nullptr || !channel->IsValidAndActive()) return S_OK;
    stopRequested.store(false);
    readerStopped.store(false);
    readerWake_.Reset();
    skipBacklog_ = true;
    if (formatContext) (void)av_read_play(formatContext.get());

    std::int64_t offset = 0;
    if (const auto* system = dynamic_cast<const CVideoSystemIPCamera*>(GetParent())) {
        const std::int64_t now = driver::TimeStampNow();
        const std::int64_t systemStart = system->acquisitionStartTime.load();
        if (now > systemStart) offset = now - systemStart;
    }
    if (CImageSink* sink = channel->GetSink()) sink->SetStartOffset(offset);
    (void)channel->StartAcquisition(messageBuffer);
    return periodicThread.Trigger();
}

HRESULT CVideoConnectorFFmpeg::ProcessPeriod() {
    if (stopRequested.load()) {
        readerStopped.store(true);
        return S_OK;
    }
    // An initialisation whose wait gave up still owns the input.
    CVideoChannelIPCamera* channel = boundChannel.load();
    if (!initDoneEvent.IsSet() || channel == nullptr) return S_OK;
    if (inputLost_ || !formatContext) {
        Reconnect();
        if (stopRequested.load()) readerStopped.store(true);
        return S_OK;
    }

    AVPacket* packet = readPacket.get();
    const ipcamera::CompleteFrames::HandOn handOn = [channel](const AVPacket* frame) {
        (void)channel->HandlePacket(frame);
    };
    int r = skipBacklog_ ? ReadPastBacklog() : av_read_frame(formatContext.get(), packet);
    while (r >= 0) {
        if (packet->stream_index == videoStreamIndex) completeFrames_.Push(packet, handOn);
        if (stopRequested.load()) {
            readerStopped.store(true);
            break;
        }
        av_packet_unref(packet);
        r = av_read_frame(formatContext.get(), packet);
    }
    av_packet_unref(packet);

    // A read that the stop itself interrupted is no failure of the stream.
    if (stopRequested.load()) {
        readerStopped.store(true);
        return S_OK;
    }
    if (r < 0) {
        if (reportReadError) {
            driver::TraceError(driver::FormatLine("%s: Error 0x%X (%d) in av_read_frame(): %s",
                                                  GetName().c_str(), static_cast<unsigned>(r), r,
                                                  ipcamera::ErrorText(r).c_str()));
            reportReadError = false;
        }
        LoseInput(r);
    }
    return S_OK;
}

int CVideoConnectorFFmpeg::ReadPastBacklog() {
    // What the stream sent between its opening and the start waits in the
    // socket and in the reader's buffers. Handed on now it would come as a
    // burst of old pictures stamped with the time of the start, so it is
    // skipped (and counted): a packet that was waiting comes back at once,
    // a live one after the camera's frame interval. Two waits in a row mark
    // the live stream, so that a reader held up once by a busy machine does
    // not take the rest of the backlog for live pictures.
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
    int r;
    for (;;) {
        const std::int64_t before = driver::TimeStampNow();
        r = av_read_frame(formatContext.get(), readPacket.get());
        const std::int64_t after = driver::TimeStampNow();
        if (r < 0 || stopRequested.load()) break;
        const bool waited = (after - before) / ticksPerMs >= waitedMs;
        if ((waited && waitedBefore) || (after - start) / ticksPerMs >= kMaxBacklogSkipMs) break;
        waitedBefore = waited;
        if (readPacket->stream_index == videoStreamIndex) {
            // Decoded all the same, so that the first live picture does not
            // wait for the camera's next key frame.
            completeFrames_.Push(readPacket.get(), [&](const AVPacket* frame) {
                ++skipped;
                if (sink != nullptr) sink->PrimeDecoder(frame);
            });
        }
        av_packet_unref(readPacket.get());
    }
    if (skipped > 0) {
        driver::TraceInformation(driver::FormatLine(
            "%s: %d video packets received before the start of the acquisition were skipped",
            GetName().c_str(), skipped));
    }
    return r;
}

void CVideoConnectorFFmpeg::LoseInput(int readResult) {
    // Measured with the cameras at hand: after end-of-file (TCP, RTSP) or a
    // time-out (UDP) every later read of the same input fails, while a fresh
    // opening works as soon as the camera is back.
    driver::TraceWarning(driver::FormatLine(
        "%s: Video stream lost (%s); opening it again", GetName().c_str(),
        ipcamera::ErrorText(readResult).c_str()));
    inputLost_ = true;
    reconnectAttempts_ = 0;
    completeFrames_.Reset();
    formatContext.reset();
}

void CVideoConnectorFFmpeg::Reconnect() {
    // The pause keeps a camera that is away from being asked ten times a
    // second; a stop ends it at once.
    if (readerWake_.Wait(reconnectPauseMs_) || stopRequested.load()) return;
    ++reconnectAttempts_;
    CloseStream();
    if (FAILED(OpenStream(false))) {
        formatContext.reset();
        return;
    }
    inputLost_ = false;
    AttachFraming();
    reconnects_.fetch_add(1);
    driver::TraceInformation(driver::FormatLine("%s: Video stream open again after %d attempt(s)",
                                                GetName().c_str(), reconnectAttempts_));
    if (CVideoChannelIPCamera* channel = boundChannel.load()) {
        if (CImageSink* sink = channel->GetSink()) sink->OnStreamRestart();
    }
    (void)av_read_play(formatContext.get());
}

HRESULT CVideoConnectorFFmpeg::StopAcquisition(char16_t* messageBuffer) {
    CVideoChannelIPCamera* channel = boundChannel.load();
    if (channel == nullptr || !channel->IsValidAndActive()) return S_OK;
    stopRequested.store(true);
    readerWake_.Set();
    (void)channel->StopAcquisition(messageBuffer);
    for (int i = 0; i < kStopPolls && !readerStopped.load(); ++i) platform::SleepMs(kPollMs);
    if (!readerStopped.load()) {
        driver::TraceInformation(driver::FormatLine(
            "%s: PacketId(%d) - Thread for video acquisition could not be stopped in "
            "'StopAcquisition()'.",
            channel->GetName().c_str(), static_cast<int>(channel->GetId())));
    }
    return periodicThread.Stop();
}

HRESULT CVideoConnectorFFmpeg::FinishAcquisition(char16_t* messageBuffer) {
    CVideoChannelIPCamera* channel = boundChannel.load();
    if (channel == nullptr || !channel->IsValidAndActive()) return S_OK;
    // The input belongs to the reader until it acknowledges the stop (it
    // may be opening it again), so it is looked at only afterwards.
    for (int i = 0; i < kFinishPolls && !readerStopped.load(); ++i) platform::SleepMs(kPollMs);
    if (!readerStopped.load()) {
        driver::TraceInformation(driver::FormatLine(
            "%s: PacketId(%d) - Thread for video acquisition could not be stopped in "
            "'FinishAcquisition()'. Finally giving up. Orvalis might not function properly.",
            channel->GetName().c_str(), static_cast<int>(channel->GetId())));
    } else if (formatContext) {
        (void)av_read_pause(formatContext.get());
    }
    (void)channel->FinishAcquisition(messageBuffer);
    return S_OK;
}

HRESULT CVideoConnectorFFmpeg::CloseInput() {
    // An opening still under way owns the input until it has ended.
    cancelInit_.store(true);
    JoinInitThread();
    CVideoChannelIPCamera* channel = boundChannel.load();
    if (channel != nullptr && channel->IsValidAndActive()) {
        // The reader is stopped and joined before the input is looked at:
        // until then it may be opening the input again.
        (void)StopAcquisition(nullptr);
        closing_.store(true);
        periodicThread.StopAndJoin();
        if (formatContext) {
            (void)FinishAcquisition(nullptr);
            CloseStream();
        }
        readPacket.reset();
        boundChannel.store(nullptr);
    }
    return S_OK;
}
