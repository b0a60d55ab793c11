/*
 * Feeds one camera stream's packets into an image sink, either a motion sink or a picture sink,
 * chosen by the channel's data type. ReadParameterList has to run before InitHardware, because the
 * settings are copied into the sink when it is created. InitHardware builds the sink and agrees
 * the maximum data size with the host library; the acquisition calls and HandlePacket then pass
 * through to the sink and fail while there is none. The sink is owned here and replaced at the
 * next InitHardware.
 */
#include "ipcamera/video_channel_ipcamera.h"

#include <algorithm>
#include <cmath>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "driver/driver_state.h"
#include "resources/substitute_picture.h"
#include "sinks/image_sink_motion.h"
#include "sinks/image_sink_picture.h"

CVideoChannelIPCamera::CVideoChannelIPCamera() = default;

CVideoChannelIPCamera::~CVideoChannelIPCamera() { ReleaseSink(); }

HRESULT CVideoChannelIPCamera::ReadParameterList() {
    (void)CVideoChannelBase::ReadParameterList();  // "jpegQuality"
    VARIANT gop(VT_UI4);
    // A parameter that cannot be read leaves its member as it was.
    if (SUCCEEDED(ReadParameter("gopSize", &gop))) gopSize = static_cast<std::int32_t>(gop.ulVal);
    VARIANT asSent(VT_BOOL);
    if (SUCCEEDED(ReadParameter("jpegAsSent", &asSent))) jpegAsSent = asSent.boolVal == VARIANT_TRUE;
    VARIANT stamps(VT_UI1);
    if (SUCCEEDED(ReadParameter("timeStamps", &stamps))) {
        // 1: the capture time; 0 and anything unknown: the arrival.
        stampMode = stamps.bVal == 1 ? StampMode::kCapture : StampMode::kArrival;
    }
    VARIANT quality(VT_UI1);
    // Values above 100 are cut to 100; 0 selects the standard size estimate in CreatePictureSink.
    if (SUCCEEDED(ReadParameter("pictureQuality", &quality))) pictureQuality = std::min<std::uint8_t>(quality.bVal, 100);
    return S_OK;
}

HRESULT CVideoChannelIPCamera::InitHardware(char16_t* messageBuffer, const AVStream* stream) {
    if (stream == nullptr) return E_FAIL;
    if (GetDataType() == DT_MOTION_VIDEO) return CreateMotionSink(messageBuffer, stream);
    return CreatePictureSink(messageBuffer, stream);
}

HRESULT CVideoChannelIPCamera::PrepareAcquisition(char16_t*) {
    if (!imageSink) return E_FAIL;
    (void)imageSink->OnPrepareAcquisition();
    // The sink's own result is dropped: S_OK here says only that there was a sink to prepare.
    return S_OK;
}

HRESULT CVideoChannelIPCamera::StartAcquisition(char16_t*) {
    if (!imageSink) return E_FAIL;
    imageSink->OnStartAcquisition();
    return S_OK;
}

HRESULT CVideoChannelIPCamera::StopAcquisition(char16_t*) {
    if (!imageSink) return E_FAIL;
    imageSink->OnStopAcquisition();
    return S_OK;
}

// Nothing is written to messageBuffer; the sink learns only whether there is one.
HRESULT CVideoChannelIPCamera::FinishAcquisition(char16_t* messageBuffer) {
    if (!imageSink) return E_FAIL;
    (void)imageSink->OnFinishAcquisition(messageBuffer != nullptr);
    return S_OK;
}

void CVideoChannelIPCamera::ReleaseSink() { imageSink.reset(); }

HRESULT CVideoChannelIPCamera::HandlePacket(const AVPacket* packet) {
    if (!imageSink) return E_FAIL;
    return imageSink->PushPacket(packet);
}

HRESULT CVideoChannelIPCamera::CreatePictureSink(char16_t*, const AVStream* stream) {
    // The sink of an earlier opening is not used any more.
    ReleaseSink();
    const int width = stream->codecpar->width;
    const int height = stream->codecpar->height;
    auto sink = std::make_unique<CImageSink_Picture>();
    sink->SetJpegAsSent(jpegAsSent);
    sink->SetStampMode(stampMode);
    sink->SetEncoderQuality(pictureQuality);
    // The format is set before the stream is opened. Its result is kept until the end, so the sink
    // is installed even when this step fails and the caller gets the failure.
    const HRESULT result = pictureQuality > 0 ? SetPictureDataFormatAtPictureQuality(width, height)
                                              : SetPictureDataFormat(width, height, kPictureMinSize, kPictureMaxSize);
    (void)sink->OpenStream(this, stream, nullptr, nullptr);
    imageSink = std::move(sink);
    return result;
}

HRESULT CVideoChannelIPCamera::SetPictureDataFormatAtPictureQuality(std::int32_t width, std::int32_t height) {
    // As SetPictureDataFormat, with the quality the pictures are encoded at;
    // a quality asked for is allowed the size it takes, up to the largest
    // size any channel asks for (the fixed quantiser's pictures stay far
    // below kPictureMaxSize, good ones of a large camera do not).
    const std::int32_t size =
        EstimatePictureSize(pictureQuality, width, height, kPictureMinSize, kPictureQualityMaxSize);
    (void)SetDataFormatDynamic(DT_PICTURE_DYNAMIC, SubstitutePicture, size, SubstitutePictureSize);
    // The host may grant less than was asked, so the limit in force is read back rather than taken
    // from the request.
    maxImageSize = GetDataSizeMax();
    if (maxImageSize == size) return S_OK;
    driver::TraceInformation(driver::FormatLine(
        "%s: PacketId(%d) - Maximum image size changed by Orvalis. Requested %d -> reduced %d",
        GetName().c_str(), static_cast<int>(GetId()), size, maxImageSize));
    // A changed size counts as a failure here, whereas CreateMotionSink only traces it and returns
    // the host's result.
    return E_FAIL;
}

std::int32_t CVideoChannelIPCamera::EstimateMotionSize(std::int32_t width, std::int32_t height,
                                                       std::int32_t codec, std::uint32_t gopSize,
                                                       std::int32_t formatBlockSize,
                                                       std::int32_t* framesPerGop) {
    const auto pixels = static_cast<std::int32_t>(static_cast<std::int64_t>(width) * height);
    // About 0.855 bytes per pixel for one frame: 1920 x 1080 gives 1,772,929 bytes.
    const double value = static_cast<double>(pixels) * 0.8550000000000004 + 1.0;
    // Kept in 64 bits because the group factor can carry it past 32 bits before the limits below
    // apply.
    std::int64_t estimate = static_cast<std::int64_t>(value);
    std::int32_t frames = 1;
    // Groups of MJPEG pictures (and of codecs without a code) hold one frame.
    if (codec != MCI_OTHER && codec != MCI_MJPEG) {
        frames = static_cast<std::int32_t>(gopSize);
        std::int64_t factor;
        if (gopSize <= 2) {
            factor = gopSize;
        } else {
            // A group grows with half the square root of its length, cut to a whole number: 25
            // frames give 2, 100 give 5, and 3 give 0, which is raised to 1 below.
            factor = static_cast<std::int64_t>(0.5 * std::sqrt(static_cast<double>(gopSize)));
        }
        if (factor < 1) factor = 1;
        estimate *= factor;
    }
    if (estimate < static_cast<std::uint32_t>(formatBlockSize)) estimate = formatBlockSize;
    if (estimate < kMotionMinSize) estimate = kMotionMinSize;
    // The upper limit comes last, so it wins even over a larger format block.
    if (estimate > kMotionMaxSize) estimate = kMotionMaxSize;
    if (framesPerGop != nullptr) *framesPerGop = frames;
    return static_cast<std::int32_t>(estimate);
}

HRESULT CVideoChannelIPCamera::CreateMotionSink(char16_t*, const AVStream* stream) {
    ReleaseSink();
    auto sink = std::make_unique<CImageSink_Motion>();
    sink->SetStampMode(stampMode);
    std::unique_ptr<MotionFormatBlock> formatBlock;
    std::int32_t formatBlockSize = 0;
    (void)sink->OpenStream(this, stream, &formatBlock, &formatBlockSize);

    // These values are read from the sink once OpenStream has run, so unlike the picture sink this
    // one is opened before the format is set.
    const std::int32_t width = sink->GetWidth();
    const std::int32_t height = sink->GetHeight();
    const std::int32_t pixelFormat = sink->GetPixelFormat();
    const std::int32_t codec = sink->GetCodecId();
    const std::int32_t extraSize = sink->GetExtraDataSize();
    std::vector<std::uint8_t> extra;
    if (extraSize > 0) {
        extra.resize(static_cast<std::size_t>(extraSize));
        (void)sink->GetExtraData(extra.data(), extraSize);
    }

    std::int32_t framesPerGop = 1;
    const std::int32_t size = EstimateMotionSize(width, height, codec,
                                                 static_cast<std::uint32_t>(GetGopSize()),
                                                 formatBlockSize, &framesPerGop);
    // The host library copies the format block and the extra data.
    const HRESULT result = SetDataFormatMotion(formatBlock.get(), size, formatBlockSize, width,
                                               height, pixelFormat, codec, extraSize,
                                               extra.empty() ? nullptr : extra.data(), framesPerGop);
    maxImageSize = GetDataSizeMax();
    // Follows the read-back of the granted size. The sink goes into imageSink only after that, so
    // HandlePacket cannot reach it half set up.
    sink->UpdateMaxDataSize();
    imageSink = std::move(sink);
    if (maxImageSize != size) {
        driver::TraceInformation(driver::FormatLine(
            "%s: PacketId(%d) - Maximum GOP size changed by Orvalis. Requested %d -> reduced %d",
            GetName().c_str(), static_cast<int>(GetId()), size, maxImageSize));
    }
    return result;
}
