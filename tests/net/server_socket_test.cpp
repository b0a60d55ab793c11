/*
 * Runs the TCP and UDP servers against real loopback peers and checks what they report to the
 * recording client. The servers work on threads of their own, so each step waits for a state or a
 * recorded code before the next one relies on it. Comparing the full list of codes also catches
 * events that should not have been raised.
 */
#include "net/server_socket.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "resources/string_table.h"
#include "tests/net/net_test_support.h"

namespace {

using namespace net_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ServerSocketTest : public FastSocketTest {
protected:
    // A connect made before the server listens would be refused, so tests wait here before they
    // connect.
    static bool WaitUntilListening(const CTCPServer& server) {
        return PollUntil([&] { return server.IsListening(); });
    }
};

TEST_F(ServerSocketTest, TcpServerServesOnePeerAtATime) {
    const std::uint16_t port = FreePort(SOCK_STREAM);
    platform::Finished<CTCPServer> server(&client_, port, 1400, 1);
    ASSERT_TRUE(WaitUntilListening(server));

    PeerSocket first = TcpConnect(port);
    ASSERT_NE(first.get(), winsock::INVALID_SOCKET);
    ASSERT_TRUE(server.WaitForConnection(5000));
    EXPECT_FALSE(server.IsListening());

    // While the first peer is served nobody listens: the second is refused.
    PeerSocket second = TcpConnect(port);
    EXPECT_EQ(second.get(), winsock::INVALID_SOCKET);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAECONNREFUSED);

    ASSERT_EQ(winsock::send(first.get(), "one", 3, 0), 3);
    // The bytes arrive on a thread of the server, so the test polls before it reads.
    ASSERT_TRUE(PollUntil([&] { return server.IsDataAvailable(); }));
    char buffer[4096];
    std::int32_t length = 0;
    ASSERT_EQ(server.Read(buffer, nullptr, &length), S_OK);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(length)), "one");
    ASSERT_EQ(server.Send("back", 4), S_OK);
    char reply[8] = {};
    EXPECT_EQ(winsock::recv(first.get(), reply, sizeof reply, 0), 4);

    first.reset();
    ASSERT_TRUE(client_.WaitForCode(SM_DISCONNECTED_ACTIVE));
    ASSERT_TRUE(WaitUntilListening(server)) << "the server did not listen again after the wait";
    PeerSocket third = TcpConnect(port);
    ASSERT_NE(third.get(), winsock::INVALID_SOCKET);
    // The first connection's code is still in the list, so the third peer shows as the second
    // SM_CONNECTED.
    ASSERT_TRUE(client_.WaitForCode(SM_CONNECTED, 2));
    // The whole list is compared in order: the refused second peer must have left no event.
    EXPECT_EQ(client_.Codes(), (std::vector<std::int32_t>{SM_CONNECTED, SM_REMOTE_CLOSED,
                                                          SM_CONNECTION_LOST, SM_DISCONNECTED_ACTIVE,
                                                          SM_CONNECTED}));
}

TEST_F(ServerSocketTest, ClosingARunningTcpServerInAcceptReportsItAndListensAgain) {
    const std::uint16_t port = FreePort(SOCK_STREAM);
    platform::Finished<CTCPServer> server(&client_, port, 1400, 1);
    ASSERT_TRUE(WaitUntilListening(server));

    // The server is waiting in accept with no peer. Closing it there makes accept fail with
    // WSAEINTR, which is reported once and does not end the server.
    EXPECT_EQ(server.Close(), S_OK);
    ASSERT_TRUE(client_.WaitForCode(SM_ACCEPT_ERROR));
    EXPECT_EQ(client_.Count(SM_ACCEPT_ERROR, winsock::WSAEINTR), 1u);
    EXPECT_EQ(resources::ReasonTextId(winsock::WSAEINTR, resources::IDS_SOCKET_ACCEPT_ERROR), 377);

    ASSERT_TRUE(WaitUntilListening(server));
    PeerSocket peer = TcpConnect(port);
    EXPECT_NE(peer.get(), winsock::INVALID_SOCKET);
    EXPECT_TRUE(server.WaitForConnection(5000));
}

TEST_F(ServerSocketTest, TcpServerDestroyedWhileInAcceptEndsPromptlyAndReportsNothing) {
    const std::uint16_t port = FreePort(SOCK_STREAM);
    // Held by pointer so that the test can destroy the server at a chosen moment and time it.
    auto server = net::MakeSocket<CTCPServer>(&client_, port, 1400, 1);
    ASSERT_TRUE(WaitUntilListening(*server));
    const auto started = Clock::now();
    server.reset();
    EXPECT_LT(Clock::now() - started, 1s);
    // Unlike Close during accept, destruction must raise no SM_ACCEPT_ERROR.
    EXPECT_TRUE(client_.Events().empty());
    // The port is free again.
    PeerSocket holder = TcpPeer(port);
    EXPECT_NE(holder.get(), winsock::INVALID_SOCKET);
}

TEST_F(ServerSocketTest, TcpServerOnATakenPortReportsTheBindErrorOnceAndStartsWhenItIsFree) {
    PeerSocket holder = TcpPeer();
    const std::uint16_t port = holder.Port();
    platform::Finished<CTCPServer> server(&client_, port, 1400, 1);
    ASSERT_TRUE(client_.WaitForCode(SM_BIND_ERROR));
    // The wait is expected to run out: several retries fit into 6 * 40 = 240 ms, and none of them
    // may add a second event.
    EXPECT_FALSE(client_.WaitFor([](const std::vector<Raised>& e) { return e.size() > 1; },
                                 std::chrono::milliseconds(kRetryWaitMs * 6)));
    EXPECT_EQ(client_.Count(SM_BIND_ERROR, winsock::WSAEADDRINUSE), 1u);
    EXPECT_EQ(resources::ReasonTextId(winsock::WSAEADDRINUSE, resources::IDS_SOCKET_BIND_ERROR), 360);

    // Nothing tells the server that the port is free; its own retry has to find out.
    holder.reset();
    ASSERT_TRUE(WaitUntilListening(server));
    PeerSocket peer = TcpConnect(port);
    ASSERT_NE(peer.get(), winsock::INVALID_SOCKET);
    EXPECT_TRUE(server.WaitForConnection(5000));
}

TEST_F(ServerSocketTest, UdpServerReceivesFromAnySender) {
    const std::uint16_t port = FreePort(SOCK_DGRAM);
    platform::Finished<CUDPServer> server(&client_, port, 1400, 1);
    // A UDP server counts as connected before any peer has sent to it.
    ASSERT_TRUE(server.WaitForConnection(5000));
    ASSERT_TRUE(client_.WaitForCode(SM_CONNECTED));

    // Two ports on 127.0.0.1 and one on another loopback address.
    const std::vector<std::pair<const char*, std::uint32_t>> senders{
        {"from one", kLoopback}, {"from another", kLoopback}, {"from afar", kOtherLoopback}};
    for (const auto& [text, address] : senders) {
        PeerSocket sender = UdpPeer(0, address);
        SendText(sender.get(), text, Loopback(port));
        std::string received;
        // The poll's result is dropped because the comparison below shows what was received
        // instead. Read can succeed with length 0 when nothing has arrived, so the length is
        // checked too.
        PollUntil([&] {
            char buffer[4096];
            std::int32_t length = 0;
            if (server.Read(buffer, nullptr, &length) == S_OK && length > 0) {
                received.assign(buffer, static_cast<std::size_t>(length));
            }
            return received == text;
        }, 2s);
        EXPECT_EQ(received, text);
    }
    // Three senders but one SM_CONNECTED: a new sender is not a new connection.
    EXPECT_EQ(client_.Codes(), std::vector<std::int32_t>{SM_CONNECTED});
}

}  // namespace
