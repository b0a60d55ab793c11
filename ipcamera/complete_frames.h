#pragma once

// Hands the reader's packets on as whole frames as soon as the transport
// shows that a frame is complete, instead of when the next frame begins.
//
// FFmpeg's parsers find the end of a frame only at the start of the next
// one, so a picture waits one frame interval in the reader. Where the
// transport itself closes a frame, the parser is told to take each packet of
// the demuxer as a complete frame (it still reads the frame's headers: key
// frame, picture type, time stamps), and the little framing that is left is
// done here, fed by FFmpeg's packets:
//
//  - MPEG-TS: the demuxer hands on a video PES packet as soon as its stated
//    length is reached, or, for a PES of open length, when the next one
//    begins (so such streams keep the timing they had). One PES holds one
//    frame. An open PES beyond the demuxer's buffer comes in pieces that
//    share the position of the PES's first TS packet; those are joined here.
//  - raw MJPEG: the demuxer hands on whatever bytes came in; a JPEG is
//    complete at its end-of-image marker and is handed on then.
//  - everything else (RTSP, whose H.264 depacketiser does not pass the RTP
//    marker on, and any other format): the packets go on unchanged, framed
//    by FFmpeg's parser as before.
//
// Reading thread only (Attach runs where the input is opened, before the
// reading thread reads it).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ffmpeg/owners.h"

struct AVFormatContext;
struct AVPacket;

namespace ipcamera {

class CompleteFrames {
public:
    enum class Framing {
        kAsRead,      // packets go on as FFmpeg's parser framed them
        kPesPackets,  // MPEG-TS: one PES packet is one frame
        kJpegImages,  // raw MJPEG: a frame ends at its end-of-image marker
    };

    // Piece size at or above which the MPEG-TS demuxer may have cut a PES
    // of open length (its buffer, less one TS packet's payload).
    static constexpr int kPesPieceSize = 200 * 1024 - 184;
    // A JPEG that grows beyond this without its end is dropped.
    static constexpr std::size_t kMaxJpegBytes = 64u * 1024u * 1024u;

    using HandOn = std::function<void(const AVPacket*)>;

    // The framing for the video track of an open input; kAsRead unless
    // `enabled`. With a framing of its own the track's parser takes every
    // demuxer packet as a complete frame from now on.
    void Attach(AVFormatContext* input, int streamIndex, bool enabled);
    // Frames the packets given to Push as `framing` says, whatever the
    // input (Attach chooses it from the input).
    void UseFraming(Framing framing);
    // Forgets what is held (a new opening, a lost input).
    void Reset();
    Framing GetFraming() const { return framing_; }

    // One packet of the video track: hands on every frame it completes,
    // possibly none, possibly the packet itself.
    void Push(const AVPacket* packet, const HandOn& handOn);

    // The framing of a format by FFmpeg's name of it ("mpegts", "mjpeg").
    static Framing FramingOf(const char* formatName);

private:
    void PushPes(const AVPacket* packet, const HandOn& handOn);
    void PushJpeg(const AVPacket* packet, const HandOn& handOn);
    // Hands on the first `size` bytes of bytes_ as one frame with the
    // properties of held_, and keeps the rest.
    void HandOnHeld(std::size_t size, const HandOn& handOn);
    // Scans bytes_ from scan_ on; the size of the complete JPEG at its
    // start, or 0 while it is not complete.
    std::size_t ScanJpeg();
    void ClearHeld();

    Framing framing_ = Framing::kAsRead;
    std::vector<std::uint8_t> bytes_;  // the frame gathered so far
    ffmpeg::AvPacketPtr held_;          // properties of the frame gathered so far
    ffmpeg::AvPacketPtr out_;           // the frame handed on
    bool holding_ = false;
    // JPEG scan state.
    std::size_t scan_ = 0;      // next byte to look at in bytes_
    bool entropyData_ = false;  // inside the coded data after a start of scan
};

}  // namespace ipcamera
