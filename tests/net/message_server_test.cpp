#include "net/message_server.h"

#include <vector>

#include <gtest/gtest.h>

#include "net/socket_messages.h"
#include "resources/string_table.h"
#include "video_acquisition/driver.h"

namespace {

struct Delivery {
    CMessageServer* sender;
    std::int32_t code;
    std::int32_t error;
};

// Keeps the default OnStatus, so status messages arrive as OnMessage(code, 0).
class ListClient : public CMessageClient {
public:
    void OnMessage(CMessageServer* sender, std::int32_t code, std::int32_t error) override {
        deliveries.push_back({sender, code, error});
    }
    std::vector<Delivery> deliveries;
};

TEST(MessageServerTest, NullClientRaisesSilentlyAndKeepsItsBookkeepingAtZero) {
    CMessageServer server(nullptr);
    server.RaiseMessage(16, 10060);
    server.RaiseStatus(1);
    EXPECT_EQ(server.GetLastCode(), 0);
    EXPECT_EQ(server.GetLastError(), 0);
}

TEST(MessageServerTest, RaiseStatusSuppressesOnlyAnImmediateRepeatOfTheCode) {
    struct Case {
        std::vector<std::int32_t> raised;
        std::size_t delivered;
    };
    for (const Case& c : {Case{{1, 1}, 1}, Case{{1, 2, 1}, 3}, Case{{3, 3, 3, 4, 4}, 2}}) {
        ListClient client;
        CMessageServer server(&client);
        for (std::int32_t code : c.raised) server.RaiseStatus(code);
        EXPECT_EQ(client.deliveries.size(), c.delivered) << "first code " << c.raised.front();
    }
}

TEST(MessageServerTest, RaiseMessageComparesCodeAndErrorTogether) {
    ListClient client;
    CMessageServer server(&client);
    server.RaiseMessage(16, 10060);
    server.RaiseMessage(16, 10060);
    ASSERT_EQ(client.deliveries.size(), 1u);
    server.RaiseMessage(16, 10054);
    ASSERT_EQ(client.deliveries.size(), 2u);
    EXPECT_EQ(client.deliveries[1].error, 10054);
    EXPECT_EQ(client.deliveries[1].sender, &server);
}

TEST(MessageServerTest, RaiseStatusAfterAMessageWithTheSameCodeDeliversNothingAndKeepsTheError) {
    ListClient client;
    CMessageServer server(&client);
    server.RaiseMessage(16, 10060);
    server.RaiseStatus(16);
    EXPECT_EQ(client.deliveries.size(), 1u);
    EXPECT_EQ(server.GetLastCode(), 16);
    EXPECT_EQ(server.GetLastError(), 10060);
}

TEST(MessageServerTest, DefaultOnStatusDeliversTheCodeWithErrorZero) {
    ListClient client;
    CMessageServer server(&client);
    server.RaiseStatus(5);
    ASSERT_EQ(client.deliveries.size(), 1u);
    EXPECT_EQ(client.deliveries[0].code, 5);
    EXPECT_EQ(client.deliveries[0].error, 0);
}

TEST(MessageServerTest, BookkeepingIsPerServer) {
    ListClient client;
    CMessageServer first(&client);
    CMessageServer second(&client);
    first.RaiseMessage(15, 10061);
    second.RaiseMessage(15, 10061);
    ASSERT_EQ(client.deliveries.size(), 2u);
    EXPECT_EQ(client.deliveries[0].sender, &first);
    EXPECT_EQ(client.deliveries[1].sender, &second);
}

TEST(SocketMessageWordingTest, EachReportedCodeHasItsSeverityAndText) {
    struct Case {
        std::int32_t code;
        std::int32_t severity;
        int textId;
    };
    const Case cases[] = {
        {SM_CONNECTED, MS_INFORMATION, 321},      {SM_DISCONNECTED, MS_INFORMATION, 322},
        {SM_DISCONNECTED_ACTIVE, MS_WARNING, 322}, {SM_CONNECTION_LOST, MS_ERROR, 323},
        {SM_REMOTE_CLOSED, MS_WARNING, 324},       {SM_OPEN_ERROR, MS_ERROR, 325},
        {SM_INPUT_ERROR, MS_ERROR, 326},           {SM_STARTUP_ERROR, MS_ERROR, 301},
        {SM_CLEANUP_ERROR, MS_ERROR, 302},         {SM_CREATE_ERROR, MS_ERROR, 327},
        {SM_BIND_ERROR, MS_ERROR, 328},            {SM_CLOSE_ERROR, MS_ERROR, 329},
        {SM_LISTEN_ERROR, MS_ERROR, 330},          {SM_ACCEPT_ERROR, MS_ERROR, 331},
        {SM_CONNECT_ERROR, MS_ERROR, 332},         {SM_RECEIVE_ERROR, MS_ERROR, 333},
        {SM_SEND_ERROR, MS_ERROR, 334},            {SM_BUFFER_TOO_SMALL, MS_ERROR, 335},
        {SM_SEND_INCOMPLETE, MS_ERROR, 336},
    };
    for (const Case& c : cases) {
        const auto wording = WordingOfSocketMessage(c.code);
        ASSERT_TRUE(wording.has_value()) << "code " << c.code;
        EXPECT_EQ(wording->severity, c.severity) << "code " << c.code;
        EXPECT_EQ(wording->textId, c.textId) << "code " << c.code;
        EXPECT_NE(resources::LoadString(wording->textId), nullptr) << "code " << c.code;
    }
    for (std::int32_t code : {0, 20, -1}) EXPECT_FALSE(WordingOfSocketMessage(code)) << code;
}

}  // namespace
