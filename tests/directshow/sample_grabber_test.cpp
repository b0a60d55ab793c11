// The frame callback: states and counters, the JPEG it makes of the pixels
// with their header, the substitute picture and the statistics.

#include <gtest/gtest.h>

#include <optional>

#include "directshow/sample_grabber_cb.h"
#include "driver/driver_state.h"
#include "resources/substitute_picture.h"
#include "tests/support/jpeg_check.h"
#include "tests/directshow/local_camera_fixture.h"

namespace directshow_test {
namespace {

using testing_support::DecodedJpeg;
using testing_support::DecodeJpeg;

using testing_support::DataCall;

// A sample holding one test picture.
class TestSample final : public dshow::IMediaSample {
public:
    TestSample(std::int32_t width, std::int32_t height) { dshow::PaintTestPicture(width, height, 0, bytes_); }
    HRESULT QueryInterface(const dshow::IID&, void**) override { return dshow::E_NOINTERFACE; }
    // The count is constant because the tests hold samples as plain objects; a Release must not
    // delete one.
    dshow::ULONG AddRef() override { return 1; }
    dshow::ULONG Release() override { return 1; }
    // The pointer leads into the sample's own buffer and is valid only while the sample lives.
    HRESULT GetPointer(dshow::BYTE** data) override {
        *data = bytes_.data();
        return S_OK;
    }
    dshow::LONG GetSize() override { return static_cast<dshow::LONG>(bytes_.size()); }
    HRESULT GetTime(dshow::REFERENCE_TIME* start, dshow::REFERENCE_TIME* end) override {
        if (!time) return dshow::VFW_E_SAMPLE_TIME_NOT_SET;
        *start = *time;
        *end = *time + 1;
        // A success code other than S_OK: a caller that compares with S_OK instead of testing for
        // success would lose the start time.
        return dshow::VFW_S_NO_STOP_TIME;
    }
    std::optional<dshow::REFERENCE_TIME> time;  // the capture time, if any

private:
    std::vector<std::uint8_t> bytes_;
};

// The media type the grabber connects with: RGB24 at the picture's size.
struct ConnectedType {
    ConnectedType(std::int32_t w, std::int32_t h) : type(dshow::NewMediaType(Rgb24(w, h))) {}
    // Frees the type with the object. Tests pass the raw pointer to Init, but it stays owned here.
    ~ConnectedType() { dshow::DeleteMediaType(type); }
    dshow::AM_MEDIA_TYPE* type;
};

class SampleGrabberTest : public LocalCameraTest {
protected:
    void SetUp() override {
        LocalCameraTest::SetUp();
        system_ = AddSystem("c#1", "Cam");
        channel_ = ChannelOf(system_);
        (void)channel_->InitHardware(nullptr);  // grants 150000 bytes at 160 x 120
    }
    // Encodes one sample with a grabber of its own and reads the size from the largest count. It
    // leaves two traces behind: the quality stays set on the channel, and the host has received a
    // picture, so a test that counts host data clears the host afterwards.
    std::int32_t EncodedSize(std::uint8_t quality, const TestSample& sample) {
        CSampleGrabberCB cb;
        channel_->jpegQuality = quality;
        cb.Init(system_, channel_, type_.type);
        cb.SetStarted();
        (void)cb.SampleCB(0, const_cast<TestSample*>(&sample));
        return cb.mHandOff.Counts().largest;
    }

    CVideoSystem* system_ = nullptr;
    CVideoChannel* channel_ = nullptr;
    ConnectedType type_{640, 480};
    // Must have the size of the connected type above; the test with a 16 x 16 sample breaks this
    // on purpose.
    TestSample sample_{640, 480};
    // Declared after the media type it is given, so it is destroyed before that type is freed.
    CSampleGrabberCB cb_;
};

TEST_F(SampleGrabberTest, StatesDecideWhatBecomesOfASample) {
    cb_.Init(system_, channel_, type_.type);
    EXPECT_EQ(cb_.SampleCB(0, &sample_), S_OK);  // waiting
    cb_.SetStarted();
    EXPECT_EQ(cb_.SampleCB(0, &sample_), S_OK);  // running
    EXPECT_EQ(cb_.SampleCB(0, &sample_), S_OK);
    cb_.SetStopped();
    EXPECT_EQ(cb_.SampleCB(0, &sample_), S_OK);  // stopped wins over started
    const sinks::HandOffCounts counts = cb_.mHandOff.Counts();
    // Each sample ends in one of the outcomes below: 4 received = 1 during start + 2 transmitted +
    // 1 after stop. Dropped samples return S_OK as well.
    EXPECT_EQ(counts.received, 4);
    EXPECT_EQ(counts.droppedDuringStart, 1);
    EXPECT_EQ(counts.transmitted, 2);
    EXPECT_EQ(counts.droppedAfterStop, 1);
    ASSERT_EQ(host_.Data().size(), 2u);
    EXPECT_EQ(host_.Data()[0].packetId, static_cast<std::int32_t>(channel_->GetId()));
    EXPECT_EQ(host_.Data()[0].sampleCount, 1);

    // The header the pixels were encoded with.
    EXPECT_EQ(cb_.mInfoHeader.biSize, 40u);
    EXPECT_EQ(cb_.mInfoHeader.biWidth, 640);
    EXPECT_EQ(cb_.mInfoHeader.biHeight, 480);
    EXPECT_EQ(cb_.mInfoHeader.biPlanes, 1);
    EXPECT_EQ(cb_.mInfoHeader.biBitCount, 24);
    EXPECT_EQ(cb_.mInfoHeader.biCompression, 0u);

    // A new preparation resets the counters and waits again.
    cb_.Init(system_, channel_, type_.type);
    EXPECT_EQ(cb_.mHandOff.Counts().received, 0);
    (void)cb_.SampleCB(0, &sample_);
    // The new preparation also clears the stop: otherwise this sample would count as dropped after
    // stop.
    EXPECT_EQ(cb_.mHandOff.Counts().droppedDuringStart, 1);
}

// In capture-time mode a picture takes its sample's time, the callback's when
// the sample has none (counted); a stamp never goes back in either mode.
TEST_F(SampleGrabberTest, StampIsTheSampleTimeInCaptureModeAndNeverGoesBack) {
    for (const bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "capture time" : "callback time");
        host_.Clear();
        channel_->captureTimeStamps = capture;
        // Also forgets the last stamp. The first round ends with stamps of the present, yet the
        // capture round must accept one from 5 s ago.
        cb_.Init(system_, channel_, type_.type);
        cb_.SetStarted();
        const std::int64_t before = driver::TimeStampNow();
        const std::int64_t past = before - 50'000'000;  // 5 s ago
        // Times are in units of 100 ns, so 333333 is a thirtieth of a second. The third sample has
        // no time and is stamped with the present; the fourth then lies about 5 s behind it and
        // must not pull the stamp back.
        const std::optional<dshow::REFERENCE_TIME> times[] = {past, past + 333333, std::nullopt, past + 666666};
        for (const auto& t : times) {
            sample_.time = t;
            (void)cb_.SampleCB(0, &sample_);
        }
        const std::int64_t after = driver::TimeStampNow();
        const std::vector<DataCall> data = host_.Data();
        ASSERT_EQ(data.size(), 4u);
        if (capture) {
            EXPECT_EQ(data[0].timeStamp, past);
            EXPECT_EQ(data[1].timeStamp, past + 333333);
            // Without a sample time: when the callback ran.
            EXPECT_GE(data[2].timeStamp, before);
            EXPECT_LE(data[2].timeStamp, after);
            // An older capture time after it keeps the stamp before.
            EXPECT_EQ(data[3].timeStamp, data[2].timeStamp);
            // Only the sample without a time is counted, not the one whose older time was held
            // back.
            EXPECT_EQ(cb_.mStampedOnCallback.load(), 1);
        } else {
            for (const DataCall& d : data) {
                EXPECT_GE(d.timeStamp, before);
                EXPECT_LE(d.timeStamp, after);
            }
            // Using the callback's time is the rule in this mode, not a fallback, so nothing is
            // counted.
            EXPECT_EQ(cb_.mStampedOnCallback.load(), 0);
        }
        for (std::size_t i = 1; i < data.size(); ++i) EXPECT_GE(data[i].timeStamp, data[i - 1].timeStamp);
    }
    channel_->captureTimeStamps = false;
}

TEST_F(SampleGrabberTest, PictureIsAJfif420JpegOfTheBitmapRightSideUp) {
    cb_.Init(system_, channel_, type_.type);
    cb_.SetStarted();
    (void)cb_.SampleCB(0, &sample_);
    ASSERT_EQ(host_.Data().size(), 1u);
    const DataCall call = host_.Data()[0];
    EXPECT_EQ(call.size, static_cast<std::int32_t>(call.bytes.size()));
    const DecodedJpeg jpeg = DecodeJpeg(call.bytes.data(), call.bytes.size());
    ASSERT_TRUE(jpeg.ok);
    EXPECT_EQ(jpeg.width, 640);
    EXPECT_EQ(jpeg.height, 480);
    EXPECT_TRUE(jpeg.jfif);
    EXPECT_EQ(jpeg.densityUnit, 1);
    EXPECT_EQ(jpeg.xDensity, 96);
    EXPECT_EQ(jpeg.yDensity, 96);
    EXPECT_FALSE(jpeg.progressive);
    EXPECT_EQ(jpeg.components, 3);
    // Luma sampled 2 x 2 against chroma 1 x 1 is the 4:2:0 layout.
    EXPECT_EQ(jpeg.lumaH, 2);
    EXPECT_EQ(jpeg.lumaV, 2);
    EXPECT_EQ(jpeg.chromaH, 1);
    EXPECT_EQ(jpeg.chromaV, 1);
    // A bitmap with positive height stores its bottom row first, so encoding the rows as they lie
    // would swap the upper and lower quadrants and fail here. The tolerance of 12 allows for lossy
    // compression.
    for (int q = 0; q < 4; ++q) {
        const dshow::Rgb want = dshow::TestPictureQuadrantColour(q);
        const DecodedJpeg::Mean seen = jpeg.QuadrantMean(q);
        EXPECT_NEAR(seen.r, want.r, 12) << "quadrant " << q;
        EXPECT_NEAR(seen.g, want.g, 12) << "quadrant " << q;
        EXPECT_NEAR(seen.b, want.b, 12) << "quadrant " << q;
    }
}

TEST_F(SampleGrabberTest, QualityOutsideTheScaleActsAsItsEnds) {
    EXPECT_EQ(EncodedSize(0, sample_), EncodedSize(1, sample_));
    EXPECT_EQ(EncodedSize(255, sample_), EncodedSize(100, sample_));
    // Guards the two checks above, which would also hold if the quality were ignored altogether.
    EXPECT_LT(EncodedSize(1, sample_), EncodedSize(100, sample_));
}

TEST_F(SampleGrabberTest, PictureAtTheLimitIsDeliveredOneByteMoreIsReplaced) {
    // Quality 50 stays on the channel after this, so the grabber under test encodes the same
    // sample to the same number of bytes.
    const std::int32_t size = EncodedSize(50, sample_);
    host_.Clear();
    cb_.Init(system_, channel_, type_.type);
    cb_.mHandOff.SetMaxDataSize(size);
    cb_.SetStarted();
    (void)cb_.SampleCB(0, &sample_);
    ASSERT_EQ(host_.Data().size(), 1u);
    EXPECT_EQ(host_.Data()[0].size, size);
    EXPECT_EQ(cb_.mHandOff.Counts().droppedTooBig, 0);

    // The limit is inclusive: size passes, and with size - 1 the same picture is one byte too
    // large.
    cb_.mHandOff.SetMaxDataSize(size - 1);
    (void)cb_.SampleCB(0, &sample_);
    ASSERT_EQ(host_.Data().size(), 2u);
    EXPECT_EQ(host_.Data()[1].size, SubstitutePictureSize);
    EXPECT_EQ(host_.Data()[1].bytes, std::vector<std::uint8_t>(SubstitutePicture, SubstitutePicture + SubstitutePictureSize));
    EXPECT_EQ(cb_.mHandOff.Counts().droppedTooBig, 1);
    // The largest count keeps the size of the encoded picture, not that of the substitute sent in
    // its place.
    EXPECT_EQ(cb_.mHandOff.Counts().largest, size);
}

TEST_F(SampleGrabberTest, OversizedPicturesGiveOneMessagePerPreparationAndATraceEach) {
    // The second round shows that Init arms the message again: three oversized samples give one
    // message but three traces in each preparation.
    for (int preparation = 0; preparation < 2; ++preparation) {
        host_.Clear();
        traces_.Clear();
        cb_.Init(system_, channel_, type_.type);
        cb_.mHandOff.SetMaxDataSize(100);
        cb_.SetStarted();
        for (int i = 0; i < 3; ++i) (void)cb_.SampleCB(0, &sample_);
        const auto messages = host_.Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].severity, 2);
        EXPECT_EQ(messages[0].text,
                  "'Video channel (Cam)': Image dropped because it is to big. Reduce resolution or jpeg quality.");
        EXPECT_EQ(traces_.Matching("Image not passed to Orvalis").size(), 3u);
        EXPECT_EQ(cb_.mHandOff.Counts().droppedTooBig, 3);
        EXPECT_EQ(host_.Data().size(), 3u) << "every sample still gives the host a picture";
    }
    const std::string line = traces_.Matching("Image not passed")[0];
    // Compares only the start of the line, because the encoded size follows it.
    EXPECT_EQ(line.rfind("PacketId(" + std::to_string(channel_->GetId()) +
                             "): Image not passed to Orvalis - bad image size (must be > 0 and <= 100 current size is ",
                         0),
              0u);
}

TEST_F(SampleGrabberTest, SampleWithoutVideoHeaderIsRefusedAfterBeingCounted) {
    // A zeroed media type carries no format block, so there is no header to encode with.
    dshow::AM_MEDIA_TYPE bare{};
    cb_.Init(system_, channel_, &bare);
    cb_.SetStarted();
    EXPECT_EQ(cb_.SampleCB(0, &sample_), E_FAIL);
    EXPECT_EQ(cb_.mHandOff.Counts().received, 1);
    EXPECT_TRUE(host_.Data().empty());
}

TEST_F(SampleGrabberTest, SampleSmallerThanItsHeaderGetsTheSubstitute) {
    // 16 x 16 x 3 = 768 bytes, while the header asks for 640 x 480 x 3 = 921600; encoding by the
    // header would read far past the buffer.
    TestSample small(16, 16);
    cb_.Init(system_, channel_, type_.type);  // says 640 x 480
    cb_.SetStarted();
    EXPECT_EQ(cb_.SampleCB(0, &small), S_OK);
    ASSERT_EQ(host_.Data().size(), 1u);
    EXPECT_EQ(host_.Data()[0].size, SubstitutePictureSize);
}

TEST_F(SampleGrabberTest, InterfaceIsNotReferenceCounted) {
    // Starts non-null so that the failed query can be seen to clear it.
    void* out = &cb_;
    EXPECT_EQ(cb_.QueryInterface(dshow::IID_IMediaSample, &out), dshow::E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(cb_.QueryInterface(dshow::IID_ISampleGrabberCB, &out), S_OK);
    EXPECT_EQ(out, static_cast<dshow::ISampleGrabberCB*>(&cb_));
    // The grabber is a member of the fixture, so repeated releases must neither count down to zero
    // nor delete it.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cb_.Release(), 1u);
    EXPECT_EQ(cb_.AddRef(), 2u);
    EXPECT_EQ(cb_.BufferCB(0, nullptr, 0), E_NOTIMPL);
}

TEST_F(SampleGrabberTest, StatisticsNameTheChannelAndShowDropsOnlyWhenThereAreAny) {
    cb_.Init(system_, channel_, type_.type);
    cb_.SetStarted();
    (void)cb_.SampleCB(0, &sample_);
    cb_.TraceStatistics();
    const std::int32_t size = cb_.mHandOff.Counts().largest;
    EXPECT_EQ(traces_.Matching("'Video channel (Cam)'"),
              (std::vector<std::string>{
                  "'Video channel (Cam)' received 1 - transmitted 1 - dropped total 0",
                  "'Video channel (Cam)' max data size of received images: " + std::to_string(size) +
                      " (estimated max before measures start: 150000"}));
    traces_.Clear();
    // One sample after the stop gives the first drop, and with it the line that the first
    // statistics left out.
    cb_.SetStopped();
    (void)cb_.SampleCB(0, &sample_);
    cb_.TraceStatistics();
    EXPECT_EQ(traces_.Matching("dropped:"),
              std::vector<std::string>{
                  "'Video channel (Cam)' dropped: too big (> 150000 Byte) 0 - during start 0 - after stop 1"});
}

}  // namespace
}  // namespace directshow_test
