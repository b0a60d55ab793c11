// URLs, options and parameters of IP camera systems, connectors and channels.

#include <gtest/gtest.h>

#include <memory>

extern "C" {
#include <libavutil/dict.h>
}

#include "ipcamera/video_channel_ipcamera.h"
#include "ipcamera/video_connector_ipcamera.h"
#include "ipcamera/video_system_ipcamera.h"
#include "driver/node_factory.h"
#include "ipcamera/node_types.h"
#include "platform/win32/worker.h"
#include "tests/support/recording_host.h"

namespace {

using Address = CVideoConnectorIPCamera::StreamAddress;
using Options = ffmpeg::OpenOptions;

TEST(StreamAddressTest, UrlsAndOptionsFollowTransportAccessNameAndLogin) {
    const std::string rtspTimeout = CVideoConnectorIPCamera::RtspSocketTimeoutOption();
    struct Case {
        Address address;
        std::string url;
        Options options;
    };
    Address defaults;
    defaults.address = 0x7F000001;
    Address tcp = defaults;
    tcp.transportProtocol = 0;
    Address udp2 = defaults;
    udp2.transportProtocol = 2;
    Address live = defaults;
    live.accessName = "live";
    Address login = live;
    login.authentication = true;
    login.loginName = "admin";
    login.password = "secret";
    Address empty = live;
    empty.authentication = true;
    Address special = live;
    special.authentication = true;
    special.loginName = "us er";
    special.password = "p@ss:w/rd?#%";
    Address high = tcp;
    high.portNumber = 65535;
    high.address = 0xC0000201;  // only formatted, never contacted
    Address notUsed = defaults;  // login texts of a plain stream go nowhere
    notUsed.authentication = true;
    notUsed.loginName = "admin";
    Address group = defaults;  // a group address is no sender: no source filter
    group.address = 0xEF010203;
    Address remote = defaults;  // a camera elsewhere: filtered, the port open on every address
    remote.address = 0xC0000202;
    Address otherLoopback = defaults;  // every loopback camera is reached through 127.0.0.1
    otherLoopback.address = 0x7F000002;

    const Options loopback = {{"sources", "127.0.0.1"}, {"localaddr", "127.0.0.1"}};
    const Case cases[] = {
        {defaults, "udp://127.0.0.1:554",
         {{"timeout", "10000000"}, {"overrun_nonfatal", "1"}, loopback[0], loopback[1]}},
        {tcp, "tcp://127.0.0.1:554", {{"timeout", "10000000"}}},
        {udp2, "udp://127.0.0.1:554", {{"timeout", "10000000"}, loopback[0], loopback[1]}},
        {live, "rtsp://127.0.0.1:554/live", {{"rtsp_transport", "udp"}, {rtspTimeout, "10000000"}}},
        {login, "rtsp://admin:secret@127.0.0.1:554/live", {{"rtsp_transport", "udp"}, {rtspTimeout, "10000000"}}},
        {empty, "rtsp://:@127.0.0.1:554/live", {{"rtsp_transport", "udp"}, {rtspTimeout, "10000000"}}},
        {special, "rtsp://us%20er:p%40ss%3Aw%2Frd%3F%23%25@127.0.0.1:554/live",
         {{"rtsp_transport", "udp"}, {rtspTimeout, "10000000"}}},
        {high, "tcp://192.0.2.1:65535", {{"timeout", "10000000"}}},
        {notUsed, "udp://127.0.0.1:554",
         {{"timeout", "10000000"}, {"overrun_nonfatal", "1"}, loopback[0], loopback[1]}},
        {group, "udp://239.1.2.3:554", {{"timeout", "10000000"}, {"overrun_nonfatal", "1"}}},
        {remote, "udp://192.0.2.2:554",
         {{"timeout", "10000000"}, {"overrun_nonfatal", "1"}, {"sources", "192.0.2.2"}}},
        {otherLoopback, "udp://127.0.0.2:554",
         {{"timeout", "10000000"}, {"overrun_nonfatal", "1"}, {"sources", "127.0.0.2"}, loopback[1]}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CVideoConnectorIPCamera::MakeUrl(c.address), c.url);
        EXPECT_EQ(CVideoConnectorIPCamera::MakeOptions(c.address), c.options) << c.url;
    }
}

// FFmpeg 5 no longer knows "stimeout": passing it would leave RTSP streams
// without any socket time-out.
TEST(StreamAddressTest, RtspSocketTimeoutUsesTheNameThisFfmpegKnows) {
    EXPECT_STREQ(CVideoConnectorIPCamera::RtspSocketTimeoutOption(), "timeout");
}

// One IP camera as the host library builds it: system, connector, channel.
class IPCameraNodesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ipcamera::RegisterNodeTypes();
        system_ = dynamic_cast<CVideoSystemIPCamera*>(configuration_.AddSystem(16, VST_IPCAMERA));
        ASSERT_NE(system_, nullptr);
        connector_ = dynamic_cast<CVideoConnectorIPCamera*>(system_->AddChildNode(21, VST_IPCAMERA));
        ASSERT_NE(connector_, nullptr);
        ASSERT_NE(connector_->AddChildNode(48, VST_IPCAMERA_CHANNEL), nullptr);
    }
    void TearDown() override { driver::ClearNodeTypes(); }

    static VARIANT Text(const std::u16string& text) {
        VARIANT v(VT_BSTR);
        v.bstrVal = text;
        return v;
    }
    static VARIANT Bool(std::int16_t value) {
        VARIANT v(VT_BOOL);
        v.boolVal = value;
        return v;
    }
    // BuildStreamUrl's result and URL.
    std::pair<HRESULT, std::string> Build() {
        AVDictionary* options = nullptr;
        const HRESULT result = connector_->BuildStreamUrl(&options);
        av_dict_free(&options);
        return {result, connector_->GetStreamUrl()};
    }

    testing_support::TraceRecorder traces_;
    CVideoConfiguration configuration_;
    CVideoSystemIPCamera* system_ = nullptr;
    CVideoConnectorIPCamera* connector_ = nullptr;
};

TEST_F(IPCameraNodesTest, SystemDefaultsToThisHostAndHandsOutItsLogin) {
    EXPECT_EQ(system_->ipAddress, 0x7F000001u) << "no address configured: this host";
    ASSERT_EQ(system_->WriteParameter("loginName", Text(u"admin")), S_OK);
    ASSERT_EQ(system_->ReadParameterList(), S_OK);
    EXPECT_FALSE(system_->enableAuthentication);
    char login[CVideoSystemIPCamera::kLoginBufferBytes];
    ASSERT_EQ(system_->GetLoginName(login), S_OK);
    EXPECT_STREQ(login, "admin");
    EXPECT_EQ(system_->GetLoginName(nullptr), E_FAIL);
}

TEST_F(IPCameraNodesTest, TextsLongerThanTheirFieldsAreRefusedWithATraceNotCut) {
    const std::string secret(300, 'k');
    ASSERT_EQ(system_->WriteParameter("enableAuthentication", Bool(VARIANT_TRUE)), S_OK);
    ASSERT_EQ(system_->WriteParameter("password", Text(std::u16string(secret.begin(), secret.end()))), S_OK);
    ASSERT_EQ(connector_->WriteParameter("accessName", Text(u"live")), S_OK);
    ASSERT_EQ(system_->ReadParameterList(), S_OK);
    ASSERT_EQ(connector_->ReadParameterList(), S_OK);
    EXPECT_EQ(Build().first, E_FAIL);
    EXPECT_EQ(traces_.Matching("Parameter \"password\" is longer than 255 bytes").size(), 1u);
    for (const auto& line : traces_.Lines()) EXPECT_EQ(line.text.find("kkkk"), std::string::npos);

    ASSERT_EQ(system_->WriteParameter("password", Text(u"ok")), S_OK);
    ASSERT_EQ(system_->ReadParameterList(), S_OK);
    ASSERT_EQ(connector_->WriteParameter("accessName", Text(std::u16string(2048, u'a'))), S_OK);
    ASSERT_EQ(connector_->ReadParameterList(), S_OK);
    EXPECT_EQ(Build().first, E_FAIL);
    EXPECT_EQ(traces_.Matching("Parameter \"accessName\" is longer than 2047 bytes").size(), 1u);

    ASSERT_EQ(connector_->WriteParameter("accessName", Text(std::u16string(2047, u'a'))), S_OK);
    ASSERT_EQ(connector_->ReadParameterList(), S_OK);
    EXPECT_EQ(Build().first, S_OK) << "the longest access name that fits";
}

TEST_F(IPCameraNodesTest, LoginNameWithAColonIsRefusedWithAClearTrace) {
    ASSERT_EQ(system_->WriteParameter("enableAuthentication", Bool(VARIANT_TRUE)), S_OK);
    ASSERT_EQ(system_->WriteParameter("loginName", Text(u"dom:user")), S_OK);
    ASSERT_EQ(connector_->WriteParameter("accessName", Text(u"live")), S_OK);
    ASSERT_EQ(system_->ReadParameterList(), S_OK);
    ASSERT_EQ(connector_->ReadParameterList(), S_OK);
    EXPECT_EQ(Build().first, E_FAIL);
    EXPECT_EQ(traces_.Matching("The login name contains ':'").size(), 1u);
}

TEST_F(IPCameraNodesTest, ConnectorWithoutAnIPCameraSystemAddressesNothing) {
    platform::Finished<CVideoConnectorIPCamera> orphan;
    AVDictionary* options = nullptr;
    EXPECT_EQ(orphan.BuildStreamUrl(&options), S_OK);
    av_dict_free(&options);
    EXPECT_EQ(orphan.GetStreamUrl(), "udp://0.0.0.0:554");
}

TEST(MotionFormatTest, SizeFollowsPictureCodecAndGopSize) {
    struct Case {
        std::int32_t width, height, codec;
        std::uint32_t gop;
        std::int32_t size, frames;
    };
    const std::int32_t hd = static_cast<std::int32_t>(1920 * 1080 * 0.8550000000000004 + 1.0);
    const Case cases[] = {
        {1920, 1080, MCI_H264, 32, 2 * hd, 32},       // factor 2
        {640, 480, MCI_MJPEG, 32, 524288, 1},         // floor, one frame per group
        {3840, 2160, MCI_H264, 100, 8388608, 100},    // ceiling
        {1920, 1080, MCI_H264, 0, hd, 0},             // factor at least 1
        {1920, 1080, MCI_MPEG4, 1, hd, 1},
        {1920, 1080, MCI_H264, 2, 2 * hd, 2},
        {1920, 1080, MCI_H264, 3, hd, 3},             // 0.5 x sqrt(3) -> 1
        {1920, 1080, MCI_OTHER, 32, hd, 1},
    };
    for (const Case& c : cases) {
        std::int32_t frames = -1;
        EXPECT_EQ(CVideoChannelIPCamera::EstimateMotionSize(c.width, c.height, c.codec, c.gop, 8, &frames), c.size)
            << c.width << "x" << c.height << " codec " << c.codec << " gop " << c.gop;
        EXPECT_EQ(frames, c.frames) << "gop " << c.gop;
    }
}

TEST(IPCameraChannelTest, WithoutASinkEveryStepFails) {
    platform::Finished<CVideoChannelIPCamera> channel;
    EXPECT_EQ(channel.InitHardware(nullptr, nullptr), E_FAIL);
    EXPECT_EQ(channel.PrepareAcquisition(nullptr), E_FAIL);
    EXPECT_EQ(channel.StartAcquisition(nullptr), E_FAIL);
    EXPECT_EQ(channel.StopAcquisition(nullptr), E_FAIL);
    EXPECT_EQ(channel.FinishAcquisition(nullptr), E_FAIL);
    EXPECT_EQ(channel.HandlePacket(nullptr), E_FAIL);
}

}  // namespace
