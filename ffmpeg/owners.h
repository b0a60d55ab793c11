#pragma once

// Owners of the FFmpeg objects the driver uses: one deleter per type, and
// allocation only through the Make...() functions (inputs through OpenInput in
// ffmpeg/input.h), so that every allocation meets its matching free on every
// path.

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace ffmpeg {

// What an input keeps beside its demuxer (in its AVFormatContext::opaque,
// see OpenInput): reads of our own, the guard of an RTSP input. Freed after
// the demuxer is closed, which leaves such reads alone and may still call the
// guard's interrupt callback. The opaque of an input held by an
// AvFormatContextPtr is null or one of these.
struct InputExtras {
    virtual ~InputExtras() = default;
};

struct AvFormatContextClose {
    void operator()(AVFormatContext* p) const {
        InputExtras* extras = static_cast<InputExtras*>(p->opaque);
        avformat_close_input(&p);
        delete extras;
    }
};
using AvFormatContextPtr = std::unique_ptr<AVFormatContext, AvFormatContextClose>;

struct AvCodecContextFree {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
using AvCodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextFree>;

struct AvFrameFree {
    void operator()(AVFrame* p) const { av_frame_free(&p); }
};
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameFree>;

struct AvPacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;

struct AvDictionaryFree {
    void operator()(AVDictionary* p) const { av_dict_free(&p); }
};
using AvDictionaryPtr = std::unique_ptr<AVDictionary, AvDictionaryFree>;

struct SwsContextFree {
    void operator()(SwsContext* p) const { sws_freeContext(p); }
};
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextFree>;

// Each returns null when FFmpeg cannot allocate.
inline AvCodecContextPtr MakeCodecContext(const AVCodec* codec) {
    return AvCodecContextPtr(avcodec_alloc_context3(codec));
}
inline AvFramePtr MakeFrame() { return AvFramePtr(av_frame_alloc()); }
inline AvPacketPtr MakePacket() { return AvPacketPtr(av_packet_alloc()); }

// A dictionary holding one entry; null when it cannot be made.
inline AvDictionaryPtr MakeDictionary(const char* key, const char* value) {
    AVDictionary* raw = nullptr;
    if (av_dict_set(&raw, key, value, 0) < 0) {
        av_dict_free(&raw);
        return nullptr;
    }
    return AvDictionaryPtr(raw);
}

// avcodec_open2 with an owned option dictionary. FFmpeg replaces the
// dictionary by the entries it did not use; the owner takes that one back.
inline int OpenCodec(AVCodecContext* context, const AVCodec* codec, AvDictionaryPtr& options) {
    AVDictionary* raw = options.release();
    const int result = avcodec_open2(context, codec, &raw);
    options.reset(raw);
    return result;
}

}  // namespace ffmpeg
