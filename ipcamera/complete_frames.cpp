#include "ipcamera/complete_frames.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace ipcamera {

namespace {

constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kStartOfImage = 0xD8;
constexpr std::uint8_t kEndOfImage = 0xD9;
constexpr std::uint8_t kStartOfScan = 0xDA;

bool IsStandAloneMarker(std::uint8_t code) {
    // TEM and the restart markers carry no length.
    return code == 0x01 || (code >= 0xD0 && code <= 0xD7);
}

}  // namespace

CompleteFrames::Framing CompleteFrames::FramingOf(const char* formatName) {
    if (formatName == nullptr) return Framing::kAsRead;
    if (std::strcmp(formatName, "mpegts") == 0) return Framing::kPesPackets;
    if (std::strcmp(formatName, "mjpeg") == 0) return Framing::kJpegImages;
    return Framing::kAsRead;
}

void CompleteFrames::Attach(AVFormatContext* input, int streamIndex, bool enabled) {
    Reset();
    framing_ = Framing::kAsRead;
    if (!enabled || input == nullptr || input->iformat == nullptr || streamIndex < 0 ||
        static_cast<unsigned>(streamIndex) >= input->nb_streams) {
        return;
    }
    const Framing framing = FramingOf(input->iformat->name);
    AVStream* stream = input->streams[streamIndex];
    if (framing == Framing::kAsRead ||
        (framing == Framing::kJpegImages && stream->codecpar->codec_id != AV_CODEC_ID_MJPEG)) {
        return;
    }
    UseFraming(framing);
    if (framing_ == Framing::kAsRead) return;
    // The parser came with the stream information. Told that every packet is
    // a whole frame, it hands the demuxer's packets on at once and still reads
    // their headers. A stream whose parser comes only later keeps FFmpeg's
    // framing, which the framing here takes as it is.
    if (AVCodecParserContext* parser = av_stream_get_parser(stream)) {
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    }
}

void CompleteFrames::UseFraming(Framing framing) {
    Reset();
    framing_ = Framing::kAsRead;
    if (!held_) held_ = ffmpeg::MakePacket();
    if (!out_) out_ = ffmpeg::MakePacket();
    if (held_ && out_) framing_ = framing;
}

void CompleteFrames::Reset() {
    ClearHeld();
    if (out_) av_packet_unref(out_.get());
}

void CompleteFrames::ClearHeld() {
    bytes_.clear();
    holding_ = false;
    scan_ = 0;
    entropyData_ = false;
    if (held_) av_packet_unref(held_.get());
}

void CompleteFrames::Push(const AVPacket* packet, const HandOn& handOn) {
    if (packet == nullptr) return;
    switch (framing_) {
    case Framing::kAsRead:
        handOn(packet);
        return;
    case Framing::kPesPackets:
        PushPes(packet, handOn);
        return;
    case Framing::kJpegImages:
        PushJpeg(packet, handOn);
        return;
    }
}

void CompleteFrames::HandOnHeld(std::size_t size, const HandOn& handOn) {
    size = std::min(size, bytes_.size());
    av_packet_unref(out_.get());
    if (size > 0 && size <= static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) &&
        av_new_packet(out_.get(), static_cast<int>(size)) == 0) {
        std::memcpy(out_->data, bytes_.data(), size);
        (void)av_packet_copy_props(out_.get(), held_.get());
        if (framing_ == Framing::kJpegImages) out_->flags |= AV_PKT_FLAG_KEY;
        handOn(out_.get());
        av_packet_unref(out_.get());
    }
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size));
}

void CompleteFrames::PushPes(const AVPacket* packet, const HandOn& handOn) {
    if (holding_) {
        // Pieces of one PES carry the position of its first TS packet.
        if (packet->pos >= 0 && packet->pos == held_->pos) {
            bytes_.insert(bytes_.end(), packet->data, packet->data + packet->size);
            if (packet->size >= kPesPieceSize) return;  // more of it may follow
            HandOnHeld(bytes_.size(), handOn);
            ClearHeld();
            return;
        }
        HandOnHeld(bytes_.size(), handOn);
        ClearHeld();
    }
    if (packet->size < kPesPieceSize) {
        handOn(packet);
        return;
    }
    // Perhaps the first piece of a longer PES: held until the rest is in.
    if (av_packet_copy_props(held_.get(), packet) < 0) {
        handOn(packet);
        return;
    }
    bytes_.assign(packet->data, packet->data + packet->size);
    holding_ = true;
}

void CompleteFrames::PushJpeg(const AVPacket* packet, const HandOn& handOn) {
    if (packet->size <= 0) return;
    if (bytes_.empty()) {
        av_packet_unref(held_.get());
        (void)av_packet_copy_props(held_.get(), packet);
    }
    bytes_.insert(bytes_.end(), packet->data, packet->data + packet->size);
    for (;;) {
        if (bytes_.empty()) return;
        // A frame starts at a start-of-image marker; bytes before it belong
        // to no picture.
        if (bytes_.size() < 2 || bytes_[0] != kMarker || bytes_[1] != kStartOfImage) {
            std::size_t start = 0;
            while (start + 1 < bytes_.size() &&
                   !(bytes_[start] == kMarker && bytes_[start + 1] == kStartOfImage)) {
                ++start;
            }
            // Not found: a last marker byte may begin the next image.
            if (start + 1 >= bytes_.size()) {
                start = bytes_.back() == kMarker ? bytes_.size() - 1 : bytes_.size();
            }
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start));
            scan_ = 0;
            entropyData_ = false;
            if (bytes_.size() < 2) return;
        }
        const std::size_t size = ScanJpeg();
        if (size == 0) break;
        HandOnHeld(size, handOn);
        scan_ = 0;
        entropyData_ = false;
        // What follows came with this packet.
        av_packet_unref(held_.get());
        (void)av_packet_copy_props(held_.get(), packet);
    }
    if (bytes_.size() > kMaxJpegBytes) ClearHeld();
}

std::size_t CompleteFrames::ScanJpeg() {
    const std::uint8_t* b = bytes_.data();
    const std::size_t n = bytes_.size();
    std::size_t p = std::max<std::size_t>(scan_, 2);
    for (;;) {
        if (entropyData_) {
            // Coded data: a marker byte is followed by a stuffed zero or a
            // restart marker, anything else is the next segment.
            while (p + 1 < n) {
                if (b[p] != kMarker) {
                    const void* found = std::memchr(b + p, kMarker, n - 1 - p);
                    p = found != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - b)
                                         : n - 1;
                    continue;
                }
                const std::uint8_t code = b[p + 1];
                if (code == 0x00 || (code >= 0xD0 && code <= 0xD7)) {
                    p += 2;
                } else if (code == kMarker) {
                    ++p;
                } else {
                    entropyData_ = false;
                    break;
                }
            }
            if (entropyData_) {
                scan_ = p;
                return 0;
            }
        }
        if (p + 2 > n) {
            scan_ = p;
            return 0;
        }
        if (b[p] != kMarker) {
            // Damaged: the next marker is looked for as in coded data.
            entropyData_ = true;
            continue;
        }
        const std::uint8_t code = b[p + 1];
        if (code == kMarker) {  // fill byte
            ++p;
            continue;
        }
        if (code == kEndOfImage) return p + 2;
        // A new image before this one ended: the damaged one goes on as it
        // is, as FFmpeg's parser would have cut it.
        if (code == kStartOfImage) return p;
        if (IsStandAloneMarker(code)) {
            p += 2;
            continue;
        }
        if (p + 4 > n) {
            scan_ = p;
            return 0;
        }
        const std::size_t length = (static_cast<std::size_t>(b[p + 2]) << 8) | b[p + 3];
        if (length < 2) {
            p += 2;
            entropyData_ = true;
            continue;
        }
        p += 2 + length;
        if (code == kStartOfScan) entropyData_ = true;
    }
}

}  // namespace ipcamera
