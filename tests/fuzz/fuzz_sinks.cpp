// The picture and the motion sink fed with packets of every codec a camera
// may send. The input chooses the codec, the sink, the granted data size
// and the stream's size and extra data, then carries the packets:
//
//   byte 0   codec (index into kCodecs)
//   byte 1   bit 0: motion sink; bits 1-2: granted size (small ... large)
//   byte 2-3 width and height hint (x 8)
//   byte 4   extra data length, then the extra data
//   then     packets: 2-byte length (little-endian), flags byte (bit 0: key), bytes
//
// Checks on every hand-off: a picture is a JPEG within the granted size (or
// the substitute picture); a group of pictures has the documented byte size
// and fits the granted size; every byte handed over can be read.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "driver/driver_state.h"
#include "quorapi/quorapi.h"
#include "resources/substitute_picture.h"
#include "sinks/image_sink_motion.h"
#include "sinks/image_sink_picture.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz_support::Fail;

// Byte 0 is taken modulo the table's length, so with these eight entries the value 9 picks
// AV_CODEC_ID_H264 (9 % 8 = 1). Adding or reordering entries changes what stored inputs mean.
constexpr AVCodecID kCodecs[] = {
    AV_CODEC_ID_MJPEG,      AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_MPEG4,
    AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_H263, AV_CODEC_ID_VP8,  AV_CODEC_ID_NONE,
};
// Indexed by two bits, 0 to 3, so the table must keep at least four entries.
constexpr std::int32_t kGrantedSizes[] = {64, 4096, 65536, 8388608};
constexpr std::size_t kMaxPackets = 64;

// The three factories below ignore both arguments and return the next level down, which gives the
// chain configuration, system, connector, channel.
class Channel : public CQuorPacket {};
class Connector : public CQuorConnector {
public:
    CNode* CreateChildNode(std::uint16_t, std::uint16_t) override { return new Channel; }
};
class System : public CQuorSystem {
public:
    CNode* CreateChildNode(std::uint16_t, std::uint16_t) override { return new Connector; }
};
class Configuration : public CQuorConfiguration {
public:
    CNode* CreateChildNode(std::uint16_t, std::uint16_t) override { return new System; }
};

// The tree is built once and shared by all inputs. g_motion and g_granted are set anew for each
// input before its sink is opened, because OnData judges every hand-off by them.
Configuration* g_configuration = nullptr;
CQuorPacket* g_channel = nullptr;
bool g_motion = false;
std::int32_t g_granted = 0;
// Being volatile keeps the optimizer from dropping the reads in ReadAll.
volatile std::uint8_t g_sink = 0;  // where every handed byte is read to

// Touches each byte, so that a memory checker such as AddressSanitizer stops on one outside its
// allocation. A size of 0 reads nothing, so data may then be null.
void ReadAll(const void* data, std::int32_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint8_t sum = 0;
    for (std::int32_t i = 0; i < size; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    g_sink = sum;
}

// g_motion decides how data is read: as the bytes of one picture, or as a GopDescriptor pointing
// to the frames.
std::int32_t OnData(std::int32_t packetId, std::int32_t sampleCount, std::int64_t* timeStamp,
                    std::int32_t* dataSize, void* data) {
    if (packetId != static_cast<std::int32_t>(g_channel->GetId()) || sampleCount != 1 ||
        timeStamp == nullptr || dataSize == nullptr || data == nullptr) {
        Fail("a hand-off with wrong arguments");
    }
    if (!g_motion) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // The sizes are compared first, so memcmp runs only on a hand-off as long as the
        // substitute. The substitute is accepted even when it is larger than the granted size.
        const bool substitute = *dataSize == SubstitutePictureSize &&
                                std::memcmp(bytes, SubstitutePicture, static_cast<std::size_t>(*dataSize)) == 0;
        // The lower bound comes before the two byte reads; FF D8 is the marker that starts a JPEG.
        if (!substitute && (*dataSize < 2 || *dataSize > g_granted || bytes[0] != 0xFF || bytes[1] != 0xD8)) {
            Fail("a picture that is not a JPEG within the granted size");
        }
        ReadAll(data, *dataSize);
        return 0;
    }
    const auto* gop = static_cast<const GopDescriptor*>(data);
    if (gop->frameCount <= 0 || gop->entries == nullptr) Fail("an empty group of pictures");
    // Four bytes for the group plus four for each frame: frames of 100 and 50 bytes must be
    // reported as 4 + 104 + 54 = 162.
    std::int64_t total = 4;
    for (std::int32_t i = 0; i < gop->frameCount; ++i) {
        const GopFrameEntry& entry = gop->entries[i];
        // An empty frame may have a null pointer, any other may not.
        if (entry.size < 0 || (entry.size > 0 && entry.data == nullptr)) Fail("a frame without data");
        ReadAll(entry.data, entry.size);
        total += 4 + entry.size;
    }
    if (total != *dataSize) Fail("a group of pictures whose size is not 4 + sum(4 + frame)");
    if (*dataSize > g_granted) Fail("a group of pictures above the granted size");
    return 0;
}

// Freeing the context also frees its stream, with the codec parameters and their extra data.
struct FormatContextFree {
    void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    g_configuration = new Configuration;
    CNode* system = g_configuration->AddSystem(NT_SYSTEM, 3);
    // A failed step passes null down the chain, so the one check below covers all three.
    CNode* connector = system != nullptr ? static_cast<CQuorNode*>(system)->AddChildNode(NT_CONNECTOR, 3) : nullptr;
    g_channel = connector != nullptr
                    ? static_cast<CQuorPacket*>(static_cast<CQuorNode*>(connector)->AddChildNode(NT_PACKET, 2))
                    : nullptr;
    if (g_channel == nullptr) Fail("cannot build the channel");
    g_channel->SetName("Fuzzed camera");
    // Registered after the channel exists, since OnData dereferences g_channel.
    driver::SetHostCallbacks(&OnData, nullptr, nullptr, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The fixed header is five bytes, which must be there before any is read.
    if (size < 5 || size > 256 * 1024) return 0;
    const AVCodecID codec = kCodecs[data[0] % std::size(kCodecs)];
    g_motion = (data[1] & 1) != 0;
    // A second byte of 5 (binary 101) selects the motion sink and index 2, a granted size of
    // 65536.
    g_granted = kGrantedSizes[(data[1] >> 1) & 3];
    // The channel outlives the input, so its limit and format are set again each time.
    g_channel->SetDataSizeLimit(g_granted);
    if (g_channel->SetDataFormatDynamic(DT_PICTURE_DYNAMIC, SubstitutePicture, 8388608, SubstitutePictureSize) != 0) {
        Fail("cannot set the data format");
    }
    std::size_t at = 5;
    // Cut to what is left: in a 10-byte input a length byte of 200 gives 5 bytes, and no packets
    // follow.
    const std::size_t extraSize = std::min<std::size_t>(data[4], size - at);

    // Declared before the sink, so it is destroyed after it and the stream outlives the sink.
    std::unique_ptr<AVFormatContext, FormatContextFree> context(avformat_alloc_context());
    AVStream* stream = context ? avformat_new_stream(context.get(), nullptr) : nullptr;
    if (stream == nullptr) Fail("cannot make a stream");
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = codec;
    stream->codecpar->width = data[2] * 8;
    stream->codecpar->height = data[3] * 8;
    stream->r_frame_rate = AVRational{25, 1};
    if (extraSize > 0) {
        // FFmpeg frees this buffer itself, so it must come from its allocator, and its parsers may
        // read past the end, hence the zeroed padding.
        stream->codecpar->extradata =
            static_cast<std::uint8_t*>(av_mallocz(extraSize + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(stream->codecpar->extradata, data + at, extraSize);
        stream->codecpar->extradata_size = static_cast<int>(extraSize);
    }
    at += extraSize;

    std::unique_ptr<CImageSink> sink;
    if (g_motion) sink = std::make_unique<CImageSink_Motion>();
    else sink = std::make_unique<CImageSink_Picture>();
    std::unique_ptr<MotionFormatBlock> block;
    std::int32_t blockSize = 0;
    // The motion sink is driven on even when opening fails; only the picture sink ends the input
    // here.
    const HRESULT opened = sink->OpenStream(g_channel, stream, &block, &blockSize);
    // A picture sink without a decoder takes no packets.
    if (FAILED(opened) && !g_motion) return 0;
    // From here the sink goes through one whole acquisition: prepare, start, packets, stop,
    // finish, release.
    sink->UpdateMaxDataSize();
    (void)sink->OnPrepareAcquisition();
    sink->OnStartAcquisition();

    ffmpeg::AvPacketPtr packet = ffmpeg::MakePacket();
    // Goes on only while a whole 3-byte header is left. Length bytes 10 27 (hex) ask for 10000
    // bytes, cut to the rest of the input.
    for (std::size_t count = 0; at + 3 <= size && count < kMaxPackets; ++count) {
        const std::size_t length = std::min<std::size_t>(data[at] | data[at + 1] << 8, size - at - 3);
        const int flags = (data[at + 2] & 1) != 0 ? AV_PKT_FLAG_KEY : 0;
        at += 3;
        // av_new_packet overwrites the packet's fields without freeing the old buffer, so that is
        // released first. It also resets the flags, which is why they are set after it.
        av_packet_unref(packet.get());
        if (av_new_packet(packet.get(), static_cast<int>(length)) != 0) Fail("cannot make a packet");
        if (length > 0) std::memcpy(packet->data, data + at, length);
        packet->flags = flags;
        at += length;
        (void)sink->PushPacket(packet.get());
    }
    sink->OnStopAcquisition();
    (void)sink->OnFinishAcquisition(false);
    // The stream is released while the context that owns it is still alive.
    sink->ReleaseStream();
    return 0;
}
