#include "net/message_server.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/socket_messages.h"
#include "resources/string_table.h"
#include "video_acquisition/driver.h"

namespace {

// The conversions of a text, in order ("%s%d%s"); "%%" is none.
std::string Placeholders(const std::string& text) {
    std::string found;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (text[i + 1] != '%') found += text.substr(i, 2);
        ++i;
    }
    return found;
}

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
    using namespace resources;
    // The placeholders a reporting client fills: the node name, or the node
    // name, the Winsock error number and the reason text.
    const std::string nameOnly = "%s";
    const std::string nameErrorReason = "%s%d%s";
    struct Case {
        std::int32_t code;
        std::int32_t severity;
        int textId;
        const std::string& placeholders;
    };
    const Case cases[] = {
        {SM_CONNECTED, MS_INFORMATION, IDS_SOCKET_CONNECTED, nameOnly},
        {SM_DISCONNECTED, MS_INFORMATION, IDS_SOCKET_DISCONNECTED, nameOnly},
        {SM_DISCONNECTED_ACTIVE, MS_WARNING, IDS_SOCKET_DISCONNECTED, nameOnly},
        {SM_CONNECTION_LOST, MS_ERROR, IDS_SOCKET_CONNECTION_LOST, nameOnly},
        {SM_REMOTE_CLOSED, MS_WARNING, IDS_SOCKET_REMOTE_CLOSED, nameOnly},
        {SM_OPEN_ERROR, MS_ERROR, IDS_SOCKET_OPEN_ERROR, nameOnly},
        {SM_INPUT_ERROR, MS_ERROR, IDS_SOCKET_INPUT_ERROR, nameOnly},
        {SM_STARTUP_ERROR, MS_ERROR, IDS_WINSOCK_STARTUP_ERROR, nameErrorReason},
        {SM_CLEANUP_ERROR, MS_ERROR, IDS_WINSOCK_CLEANUP_ERROR, nameErrorReason},
        {SM_CREATE_ERROR, MS_ERROR, IDS_SOCKET_CREATE_ERROR, nameErrorReason},
        {SM_BIND_ERROR, MS_ERROR, IDS_SOCKET_BIND_ERROR, nameErrorReason},
        {SM_CLOSE_ERROR, MS_ERROR, IDS_SOCKET_CLOSE_ERROR, nameErrorReason},
        {SM_LISTEN_ERROR, MS_ERROR, IDS_SOCKET_LISTEN_ERROR, nameErrorReason},
        {SM_ACCEPT_ERROR, MS_ERROR, IDS_SOCKET_ACCEPT_ERROR, nameErrorReason},
        {SM_CONNECT_ERROR, MS_ERROR, IDS_SOCKET_CONNECT_ERROR, nameErrorReason},
        {SM_RECEIVE_ERROR, MS_ERROR, IDS_SOCKET_RECEIVE_ERROR, nameErrorReason},
        {SM_SEND_ERROR, MS_ERROR, IDS_SOCKET_SEND_ERROR, nameErrorReason},
        {SM_BUFFER_TOO_SMALL, MS_ERROR, IDS_SOCKET_BUFFER_TOO_SMALL, nameOnly},
        {SM_SEND_INCOMPLETE, MS_ERROR, IDS_SOCKET_SEND_INCOMPLETE, nameOnly},
    };
    for (const Case& c : cases) {
        const auto wording = WordingOfSocketMessage(c.code);
        ASSERT_TRUE(wording.has_value()) << "code " << c.code;
        EXPECT_EQ(wording->severity, c.severity) << "code " << c.code;
        EXPECT_EQ(wording->textId, c.textId) << "code " << c.code;
        const char* text = LoadString(wording->textId);
        ASSERT_NE(text, nullptr) << "code " << c.code;
        EXPECT_EQ(Placeholders(text), c.placeholders) << "code " << c.code << ": " << text;
    }
    for (std::int32_t code : {0, 20, -1}) EXPECT_FALSE(WordingOfSocketMessage(code)) << code;
}

}  // namespace
