#include "directshow/sample_grabber_cb.h"

#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "directshow/video_channel.h"
#include "directshow/video_system.h"
#include "driver/driver_state.h"
#include "platform/imagekit/imagekit.h"
#include "resources/string_table.h"
#include "resources/substitute_picture.h"

CSampleGrabberCB SampleGrabberCallbacks[kSampleGrabberCallbackCount];

namespace {

constexpr std::uint16_t kBitmapType = 0x4D42;  // "BM"
constexpr std::uint32_t kBitmapHeadersSize = 54;

}  // namespace

CSampleGrabberCB::CSampleGrabberCB()
    : mSubstituteSize(SubstitutePictureSize), mSubstituteData(SubstitutePicture) {}

HRESULT CSampleGrabberCB::QueryInterface(const dshow::IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == dshow::IID_ISampleGrabberCB || iid == dshow::IID_IUnknown) {
        *out = static_cast<dshow::ISampleGrabberCB*>(this);
        return S_OK;
    }
    if (iid == dshow::IID_IStreamFaultCB) {
        *out = static_cast<dshow::IStreamFaultCB*>(this);
        return S_OK;
    }
    *out = nullptr;
    return dshow::E_NOINTERFACE;
}

HRESULT CSampleGrabberCB::BufferCB(double, dshow::BYTE*, dshow::LONG) { return E_NOTIMPL; }

void CSampleGrabberCB::StreamFault(HRESULT code, const char* text) {
    const std::string name = mChannel != nullptr ? mChannel->GetName() : std::string();
    driver::TraceError(driver::FormatLine("'%s' PacketId(%d): the stream has ended: %s", name.c_str(),
                                          static_cast<int>(mPacketId), text != nullptr ? text : ""));
    const int id = code == dshow::E_DEVICE_NOT_CONNECTED ? resources::IDS_CAMERA_DISCONNECTED
                                                         : resources::IDS_CAMERA_STREAM_ENDED;
    driver::CallHostMessage(driver::TimeStampNow(), 1, resources::FillText(id, {name}));
}

void CSampleGrabberCB::Init(CVideoSystem* system, CVideoChannel* channel,
                            const dshow::AM_MEDIA_TYPE* mediaType) {
    mSystem = system;
    mChannel = channel;
    mPacketId = channel != nullptr ? channel->GetId() : 0;
    mJpegQuality = channel != nullptr ? channel->jpegQuality : 0;
    mMaxDataSize = channel != nullptr ? channel->GetDataSizeMax() : 0;
    mMaxReceivedSize.store(0);
    mDropMessageShown = false;
    mStarted.store(false);
    mStopped.store(false);
    for (auto* counter : {&mReceived, &mTransmitted, &mDroppedDuringStart, &mDroppedAfterStop, &mDroppedTooBig}) {
        counter->store(0);
    }

    // A connected type without a video header leaves the object without one:
    // its samples are refused.
    mVideoInfo = nullptr;
    if (mediaType != nullptr && mediaType->pbFormat != nullptr &&
        mediaType->cbFormat >= sizeof(dshow::VIDEOINFOHEADER)) {
        mVideoInfo = reinterpret_cast<const dshow::VIDEOINFOHEADER*>(mediaType->pbFormat);
    }
    std::memset(&mInfoHeader, 0, sizeof(mInfoHeader));
    mInfoHeader.biSize = sizeof(dshow::BITMAPINFOHEADER);
    if (mVideoInfo != nullptr) {
        mInfoHeader.biWidth = mVideoInfo->bmiHeader.biWidth;
        mInfoHeader.biHeight = mVideoInfo->bmiHeader.biHeight;
        mInfoHeader.biPlanes = mVideoInfo->bmiHeader.biPlanes;
        mInfoHeader.biBitCount = mVideoInfo->bmiHeader.biBitCount;
    }
    mInfoHeader.biCompression = 0;
}

HRESULT CSampleGrabberCB::SampleCB(double, dshow::IMediaSample* sample) {
    mTimeStamp = driver::TimeStampNow();
    ++mReceived;
    if (mStopped.load()) {
        ++mDroppedAfterStop;
        return S_OK;
    }
    if (!mStarted.load()) {
        ++mDroppedDuringStart;
        return S_OK;
    }
    if (mVideoInfo == nullptr) return E_FAIL;

    // The sample as a bitmap file: both headers, then the pixels unchanged.
    dshow::BYTE* pixels = nullptr;
    const dshow::LONG sampleSize = sample != nullptr ? sample->GetSize() : 0;
    if (sample == nullptr || FAILED(sample->GetPointer(&pixels))) pixels = nullptr;
    const std::size_t pixelBytes = pixels != nullptr && sampleSize > 0 ? static_cast<std::size_t>(sampleSize) : 0;
    const std::size_t fileSize = pixelBytes + kBitmapHeadersSize;
    mFileHeader.bfType = kBitmapType;
    mFileHeader.bfSize = static_cast<std::uint32_t>(fileSize);
    mFileHeader.bfReserved1 = 0;
    mFileHeader.bfReserved2 = 0;
    mFileHeader.bfOffBits = kBitmapHeadersSize;
    std::unique_ptr<std::uint8_t[]> bitmap(new (std::nothrow) std::uint8_t[fileSize]);

    std::uint8_t* picture = nullptr;
    std::size_t encodedSize = 0;
    imagekit::Image image;
    if (bitmap) {
        std::memcpy(bitmap.get(), &mFileHeader, sizeof(mFileHeader));
        std::memcpy(bitmap.get() + sizeof(mFileHeader), &mInfoHeader, sizeof(mInfoHeader));
        if (pixelBytes > 0) std::memcpy(bitmap.get() + kBitmapHeadersSize, pixels, pixelBytes);
        if (image.Load(bitmap.get(), fileSize, imagekit::ImageType::Bitmap)) {
            image.SetJpegQuality(mJpegQuality);
            if (!image.Encode(&picture, &encodedSize)) encodedSize = 0;
        }
    }
    std::int32_t size = encodedSize > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(encodedSize);

    if (size > mMaxReceivedSize.load()) mMaxReceivedSize.store(size);
    if (size > 0 && size <= mMaxDataSize) {
        driver::CallHostData(static_cast<std::int32_t>(mPacketId), &mTimeStamp, &size, picture);
        ++mTransmitted;
    } else {
        ++mDroppedTooBig;
        std::int32_t substituteSize = mSubstituteSize;
        driver::CallHostData(static_cast<std::int32_t>(mPacketId), &mTimeStamp, &substituteSize,
                             const_cast<unsigned char*>(mSubstituteData));
        if (!mDropMessageShown) {
            const std::string name = mChannel != nullptr ? mChannel->GetName() : std::string();
            driver::CallHostMessage(mTimeStamp, 2,
                                    driver::FormatLine(resources::LoadString(resources::IDS_IMAGE_TOO_BIG),
                                                       name.c_str()));
            mDropMessageShown = true;
        }
        driver::TraceInformation(driver::FormatLine(
            "PacketId(%d): Image not passed to Orvalis - bad image size (must be > 0 and <= %d current size is %d)",
            static_cast<int>(mPacketId), mMaxDataSize, size));
    }
    imagekit::Image::FreeMemory(picture);
    return S_OK;
}

void CSampleGrabberCB::TraceStatistics() {
    std::string name;
    if (mSystem != nullptr) {
        name = mSystem->GetName();
        const std::uint16_t count = mSystem->GetChildNodeCount();
        for (std::uint16_t i = 0; i < count; ++i) {
            if (auto* channel = dynamic_cast<CVideoChannel*>(mSystem->GetChildNode(i))) {
                name = channel->GetName();
                break;
            }
        }
    }
    name = driver::FormatLine("%s", name.c_str());
    const std::int64_t received = mReceived.load();
    const std::int64_t transmitted = mTransmitted.load();
    const std::int64_t tooBig = mDroppedTooBig.load();
    const std::int64_t duringStart = mDroppedDuringStart.load();
    const std::int64_t afterStop = mDroppedAfterStop.load();
    const std::int64_t dropped = duringStart + afterStop + tooBig;
    driver::TraceInformation(driver::FormatLine(
        "'%s' received %" PRId64 " - transmitted %" PRId64 " - dropped total %" PRId64, name.c_str(),
        received, transmitted, dropped));
    if (dropped > 0) {
        driver::TraceInformation(driver::FormatLine(
            "'%s' dropped: too big (> %d Byte) %" PRId64 " - during start %" PRId64 " - after stop %" PRId64,
            name.c_str(), mMaxDataSize, tooBig, duringStart, afterStop));
    }
    driver::TraceInformation(driver::FormatLine(
        "'%s' max data size of received images: %d (estimated max before measures start: %d",
        name.c_str(), mMaxReceivedSize.load(), mMaxDataSize));
}
