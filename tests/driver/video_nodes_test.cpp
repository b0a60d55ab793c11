#include "driver/video_nodes.h"

#include <gtest/gtest.h>

#include <memory>

#include "directshow/video_channel.h"
#include "directshow/video_system.h"
#include "extender/video_connector_extender.h"
#include "extender/video_system_extender.h"
#include "ipcamera/video_channel_ipcamera.h"
#include "ipcamera/video_connector_ipcamera.h"
#include "ipcamera/video_system_ipcamera.h"
#include "resources/substitute_picture.h"
#include "tests/support/recording_host.h"

namespace {

TEST(PictureDataFormatTest, EstimateFollowsQualityAndStaysInBounds) {
    struct Case {
        std::uint8_t quality;
        std::int32_t width, height, minimum, maximum;
        std::int32_t expected;
    };
    const Case cases[] = {
        // 0.375 bytes per pixel plus one byte, between the bounds.
        {75, 1280, 720, 150000, 524288, 345601},
        {50, 640, 480, 150000, 524288, 150000},    // below the floor
        {100, 1920, 1080, 150000, 524288, 524288}, // about 2.49 million, cut
        {75, 1280, 720, 524288, 150000, 345601},   // bounds in the wrong order
        {0, 1000, 1000, 0, 100000000, 26667},      // f = 0.00888...
        {10, 1000, 1000, 0, 100000000, 60001},     // f = 0.02 at the joint
        {90, 1000, 1000, 0, 100000000, 510000},    // f = 0.17, just under
        {255, 100, 100, 0, 100000000, 118951},     // above 100: the last line goes on
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CVideoChannelBase::EstimatePictureSize(c.quality, c.width, c.height, c.minimum,
                                                         c.maximum),
                  c.expected)
            << "quality " << int(c.quality) << " " << c.width << "x" << c.height;
    }
}

TEST(PictureDataFormatTest, AnnouncesTheSubstitutePictureAsDefault) {
    CVideoChannelIPCamera channel;
    channel.jpegQuality = 75;
    EXPECT_EQ(channel.SetPictureDataFormat(1280, 720, 150000, 524288), S_OK);
    EXPECT_EQ(channel.maxImageSize, 345601);
    const DataFormat& format = channel.GetDataFormat();
    EXPECT_EQ(format.dataType, DT_PICTURE_DYNAMIC);
    ASSERT_EQ(format.defaultData.size(), static_cast<std::size_t>(SubstitutePictureSize));
    EXPECT_EQ(format.defaultData[0], 0xFF);
    EXPECT_EQ(format.defaultData[1], 0xD8);
}

TEST(PictureDataFormatTest, HostGrantingLessFailsAndKeepsTheGrant) {
    testing_support::TraceRecorder traces;
    CVideoChannelIPCamera channel;
    channel.SetName("Front");
    channel.SetDataSizeLimit(200000);
    channel.jpegQuality = 75;
    EXPECT_EQ(channel.SetPictureDataFormat(1280, 720, 150000, 524288), E_FAIL);
    EXPECT_EQ(channel.maxImageSize, 200000);
    const auto lines = traces.Matching("Maximum image size changed by Orvalis");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Front: PacketId("), std::string::npos);
    EXPECT_NE(lines[0].find("Requested 345601 -> reduced 200000"), std::string::npos);
}

// Which class a factory makes for a pair of codes.
enum class Made { None, DirectShowSystem, IPSystem, ExtenderSystem, IPConnector,
                  ExtenderConnector, DirectShowChannel, IPChannel };

Made Classify(CNode* node) {
    if (node == nullptr) return Made::None;
    if (dynamic_cast<CVideoSystemVideoExtender*>(node)) return Made::ExtenderSystem;
    if (dynamic_cast<CVideoSystemIPCamera*>(node)) return Made::IPSystem;
    if (dynamic_cast<CVideoSystem*>(node)) return Made::DirectShowSystem;
    if (dynamic_cast<CVideoConnectorVideoExtender*>(node)) return Made::ExtenderConnector;
    if (dynamic_cast<CVideoConnectorIPCamera*>(node)) return Made::IPConnector;
    if (dynamic_cast<CVideoChannelIPCamera*>(node)) return Made::IPChannel;
    if (dynamic_cast<CVideoChannel*>(node)) return Made::DirectShowChannel;
    return Made::None;
}

TEST(NodeFactoryTest, CodesMakeTheDriversClasses) {
    CVideoConfiguration configuration;
    CVideoSystemIPCamera system;
    CVideoConnectorIPCamera connector;
    CVideoChannelIPCamera channel;
    struct Case {
        CNode* parent;
        std::uint16_t type, subtype;
        Made expected;
    };
    const Case cases[] = {
        {&configuration, 16, 1, Made::DirectShowSystem},
        {&configuration, 16, 3, Made::IPSystem},
        {&configuration, 0, 3, Made::IPSystem},  // the type is not looked at
        {&configuration, 16, 807, Made::ExtenderSystem},
        {&configuration, 16, 810, Made::ExtenderSystem},
        {&configuration, 16, 2, Made::None},
        {&system, 48, 1, Made::DirectShowChannel},
        {&system, 48, 2, Made::IPChannel},
        {&system, 21, 3, Made::IPConnector},
        {&system, 21, 807, Made::ExtenderConnector},
        {&system, 21, 1, Made::None},
        {&system, 16, 3, Made::None},
        {&connector, 48, 1, Made::DirectShowChannel},
        {&connector, 7, 2, Made::IPChannel},
        {&connector, 48, 3, Made::None},
        {&channel, 48, 2, Made::None},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CNode> node(c.parent->CreateChildNode(c.type, c.subtype));
        EXPECT_EQ(Classify(node.get()), c.expected) << "(" << c.type << ", " << c.subtype << ")";
    }
}

TEST(NodeFactoryTest, ExtenderConnectorsGetConsecutivePortsPerSystem) {
    CVideoSystemVideoExtender first;
    CVideoSystemVideoExtender second;
    std::unique_ptr<CNode> a(first.CreateChildNode(21, 807));
    std::unique_ptr<CNode> b(first.CreateChildNode(21, 807));
    std::unique_ptr<CNode> c(second.CreateChildNode(21, 807));
    EXPECT_EQ(dynamic_cast<CVideoConnectorVideoExtender&>(*a).streamPort, 1234);
    EXPECT_EQ(dynamic_cast<CVideoConnectorVideoExtender&>(*b).streamPort, 1235);
    EXPECT_EQ(dynamic_cast<CVideoConnectorVideoExtender&>(*c).streamPort, 1234);
    EXPECT_EQ(first.ipAddress, 0xC0A802C7u) << "the device's factory address, never contacted here";
}

}  // namespace
