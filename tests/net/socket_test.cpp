#include "net/socket.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/client_socket.h"
#include "resources/string_table.h"
#include "tests/net/net_test_support.h"
#include "tests/support/recording_host.h"
#include "video_acquisition/driver.h"

namespace {

using namespace net_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SocketTest : public FastSocketTest {
protected:
    static bool WaitForData(CSocket& socket) {
        return PollUntil([&] { return socket.IsDataAvailable(); });
    }

    static std::string ReadText(CSocket& socket) {
        std::vector<char> buffer(net::kReadBufferBytes);
        std::int32_t length = -1;
        std::int64_t stamp = 0;
        EXPECT_EQ(socket.Read(buffer.data(), &stamp, &length), S_OK);
        return std::string(buffer.data(), static_cast<std::size_t>(std::max(length, 0)));
    }

    // A UDP client of the peer, connected, whose address the peer has learnt
    // from a first datagram.
    std::unique_ptr<platform::Finished<CUDPClient>> ConnectedUdpClient(
        PeerSocket& peer, sockaddr_in& clientAddress, std::uint16_t bufferSize = 1400,
        net::SocketSettings settings = {}) {
        auto socket = net::MakeSocket<CUDPClient>(&client_, 0, kLoopback, peer.Port(), bufferSize, 3,
                                                  std::move(settings));
        EXPECT_TRUE(socket->WaitForConnection(5000));
        EXPECT_EQ(socket->Send("hello", 5), S_OK);
        EXPECT_EQ(ReceiveText(peer.get(), 5000, &clientAddress), "hello");
        return socket;
    }

    // Index of the first event with that code at or after index from; -1 if none.
    static int IndexOf(const std::vector<Raised>& events, std::int32_t code, std::size_t from = 0) {
        for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i].code == code) return static_cast<int>(i);
        }
        return -1;
    }
};

// --- making and ending ---------------------------------------------------

// What a socket class of its own saw of itself from its connection thread.
struct Witness {
    std::atomic<bool> inOpen{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> openBeforeConstructed{false};
    std::atomic<bool> openAfterDestroyed{false};
};

// A socket class with no stop rule of its own: its Open blocks until the
// object stops running, then reads its own part of the object.
class WitnessClient : public CClientSocket {
public:
    winsock::UniqueSocket Open() override {
        if (!constructed_) witness_.openBeforeConstructed = true;
        witness_.inOpen = true;
        PollUntil([&] { return !IsRunning(); });
        // A destructor of this class running on meanwhile would be done by now.
        std::this_thread::sleep_for(50ms);
        if (witness_.destroyed) witness_.openAfterDestroyed = true;
        return {};
    }

protected:
    explicit WitnessClient(Witness& witness)
        : CClientSocket(nullptr, 0, kLoopback, 9, IPPROTO_TCP, 64, 1), witness_(witness) {
        std::this_thread::sleep_for(20ms);
        constructed_ = true;
    }
    ~WitnessClient() override { witness_.destroyed = true; }

private:
    Witness& witness_;
    std::atomic<bool> constructed_{false};
};

TEST_F(SocketTest, ThreadsSeeOnlyAWholeObject) {
    Witness witness;
    auto socket = net::MakeSocket<WitnessClient>(witness);
    ASSERT_TRUE(PollUntil([&] { return witness.inOpen.load(); }));
    socket.reset();
    EXPECT_TRUE(witness.destroyed);
    EXPECT_FALSE(witness.openBeforeConstructed) << "the connection thread ran before the object was whole";
    EXPECT_FALSE(witness.openAfterDestroyed) << "the connection thread ran on in a half-destroyed object";
}

// --- UDP clients --------------------------------------------------------

TEST_F(SocketTest, ShortUdpClientConnectsAtOnceAndReceivesOnItsOwnThread) {
    PeerSocket peer = UdpPeer();
    platform::Finished<CUDPClient> socket(&client_, kLoopback, peer.Port());
    EXPECT_EQ(socket.GetBufferSize(), 1400);
    EXPECT_EQ(socket.GetReceiveMode(), 3);
    EXPECT_EQ(socket.GetProtocol(), 17);

    ASSERT_TRUE(socket.WaitForConnection(5000));
    ASSERT_TRUE(client_.WaitForCode(SM_CONNECTED));
    EXPECT_TRUE(client_.Events().front().viaStatus);

    ASSERT_EQ(socket.Send("ping", 4), S_OK);
    sockaddr_in from{};
    ASSERT_EQ(ReceiveText(peer.get(), 5000, &from), "ping");
    SendText(peer.get(), "pong", from);
    ASSERT_TRUE(WaitForData(socket));
    EXPECT_EQ(ReadText(socket), "pong");
    EXPECT_FALSE(socket.IsDataAvailable());
}

TEST_F(SocketTest, UdpSilenceIsReportedOnceAndTheNextDatagramConnectsAgain) {
    PeerSocket peer = UdpPeer();
    sockaddr_in clientAddress{};
    auto socket = ConnectedUdpClient(peer, clientAddress, 1400, {.timeoutMs = 150});

    ASSERT_TRUE(client_.WaitFor([](const std::vector<Raised>& events) {
        return IndexOf(events, SM_RECEIVE_ERROR) >= 0;
    })) << "no receive time-out";
    // Let several more time-outs pass: none of them may be reported again.
    EXPECT_FALSE(client_.WaitFor(
        [](const std::vector<Raised>& events) { return events.size() > 3; }, 700ms));
    const auto events = client_.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].code, SM_CONNECTED);
    EXPECT_EQ(events[1].code, SM_CONNECTION_LOST);
    EXPECT_EQ(events[2].code, SM_RECEIVE_ERROR);
    EXPECT_EQ(events[2].error, winsock::WSAETIMEDOUT);
    EXPECT_EQ(resources::ReasonTextId(events[2].error, resources::IDS_SOCKET_RECEIVE_ERROR), 371);
    EXPECT_TRUE(socket->IsConnected());

    SendText(peer.get(), "again", clientAddress);
    ASSERT_TRUE(client_.WaitForCode(SM_CONNECTED, 2));
    ASSERT_TRUE(WaitForData(*socket));
    EXPECT_EQ(ReadText(*socket), "again");
}

TEST_F(SocketTest, TimeOutAndClockAreTheOwnersSettings) {
    // No time-out: silence is never reported. Blocks carry the owner's time stamps.
    std::atomic<std::int64_t> now{4242};
    PeerSocket peer = UdpPeer();
    sockaddr_in clientAddress{};
    auto socket = ConnectedUdpClient(peer, clientAddress, 1400,
                                     {.timeoutMs = 0, .clock = [&now] { return now.load(); }});
    EXPECT_FALSE(client_.WaitForCode(SM_RECEIVE_ERROR, 1, 400ms));
    EXPECT_EQ(client_.Codes(), std::vector<std::int32_t>{SM_CONNECTED});

    now = 987654321;
    SendText(peer.get(), "stamped", clientAddress);
    ASSERT_TRUE(WaitForData(*socket));
    char buffer[net::kReadBufferBytes];
    std::int64_t stamp = 0;
    std::int32_t length = 0;
    ASSERT_EQ(socket->Read(buffer, &stamp, &length), S_OK);
    EXPECT_EQ(stamp, 987654321);
}

TEST_F(SocketTest, OversizedDatagramIsAReceiveErrorThatClosesWithoutLosingTheConnection) {
    PeerSocket peer = UdpPeer();
    sockaddr_in clientAddress{};
    auto socket = ConnectedUdpClient(peer, clientAddress, 16);

    SendText(peer.get(), std::string(100, 'x'), clientAddress);
    ASSERT_TRUE(client_.WaitForCode(SM_DISCONNECTED_ACTIVE));
    EXPECT_EQ(client_.Count(SM_RECEIVE_ERROR, winsock::WSAEMSGSIZE), 1u);
    EXPECT_EQ(client_.Count(SM_CONNECTION_LOST), 0u);
    EXPECT_EQ(resources::ReasonTextId(winsock::WSAEMSGSIZE, resources::IDS_SOCKET_RECEIVE_ERROR), 374);

    // Reopened once the wait after a Close has run out.
    ASSERT_TRUE(client_.WaitForCode(SM_CONNECTED, 2));
    EXPECT_TRUE(socket->IsConnected());
}

TEST_F(SocketTest, ARefusedDatagramIsAConnectionResetThatEndsTheConnection) {
    // Nothing listens on the port: the system answers the first datagram with
    // "port unreachable", which the next receive reports.
    const std::uint16_t port = FreePort(SOCK_DGRAM);
    platform::Finished<CUDPClient> socket(&client_, 0, kLoopback, port, 1400, 3);
    ASSERT_TRUE(socket.WaitForConnection(5000));
    ASSERT_EQ(socket.Send("anyone?", 7), S_OK);

    ASSERT_TRUE(client_.WaitForCode(SM_DISCONNECTED_ACTIVE));
    const auto codes = client_.Codes();
    EXPECT_EQ(codes, (std::vector<std::int32_t>{SM_CONNECTED, SM_RECEIVE_ERROR, SM_CONNECTION_LOST,
                                                SM_DISCONNECTED_ACTIVE}));
    EXPECT_EQ(client_.Count(SM_RECEIVE_ERROR, winsock::WSAECONNRESET), 1u);
}

TEST_F(SocketTest, SendErrorThatEndsTheConnectionClosesTheSocket) {
    // Receive mode 0: no receive thread, so the refusal reaches the sender.
    const std::uint16_t port = FreePort(SOCK_DGRAM);
    platform::Finished<CUDPClient> socket(&client_, 0, kLoopback, port, 1400, 0);
    ASSERT_TRUE(socket.WaitForConnection(5000));

    HRESULT hr = S_OK;
    for (int attempt = 0; attempt < 200 && hr == S_OK; ++attempt) {
        hr = socket.Send("anyone?", 7);
        if (hr == S_OK) client_.WaitForCode(SM_SEND_ERROR, 1, 10ms);
    }
    ASSERT_EQ(hr, E_FAIL) << "the refusal never reached the sender";
    EXPECT_EQ(client_.Count(SM_SEND_ERROR, winsock::WSAECONNRESET), 1u);
    EXPECT_EQ(client_.Count(SM_DISCONNECTED_ACTIVE), 1u);
    EXPECT_FALSE(socket.IsConnected());
}

// The buffer holds one block: Read hands out the last one, and every block
// that replaced one not yet read is counted and traced, the first ten of a
// second each with a line of its own and the rest counted into the next line
// or, at the latest, into one when the connection ends.
TEST_F(SocketTest, ReadHandsOutTheLastBlockAndEveryBlockReplacedUnreadIsCountedAndTraced) {
    // No reconnect during the test: the block must stay until read.
    net::ConnectedWaitMs = 60000;
    PeerSocket peer = UdpPeer();
    sockaddr_in clientAddress{};
    auto socket = ConnectedUdpClient(peer, clientAddress, 64);
    testing_support::TraceRecorder traces;
    struct Row {
        int sentBeforeRead;
        std::int64_t replaced;  // in all, after the row
    };
    const Row rows[] = {{1, 0}, {2, 1}, {5, 5}, {1, 5}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.sentBeforeRead) + " blocks before a read");
        for (int i = 1; i <= row.sentBeforeRead; ++i) SendText(peer.get(), "block " + std::to_string(i), clientAddress);
        const std::string last = "block " + std::to_string(row.sentBeforeRead);
        ASSERT_TRUE(PollUntil([&] { return socket->ReplacedBlocks() == row.replaced && socket->IsDataAvailable(); }))
            << "replaced " << socket->ReplacedBlocks();
        EXPECT_EQ(ReadText(*socket), last);
    }
    EXPECT_EQ(traces.Matching("UDP socket 127.0.0.1:" + std::to_string(peer.Port()) +
                              ": a block of 7 bytes came before the one of 7 bytes was read and replaced it")
                  .size(),
              5u);
    EXPECT_EQ(traces.Matching("(5 replaced so far)").size(), 1u);

    // A flood: after ten lines in a second the rest are counted, not traced
    // one by one; the connection's end accounts for those still held back.
    traces.Clear();
    for (int i = 0; i < 40; ++i) SendText(peer.get(), "flood", clientAddress);
    ASSERT_TRUE(PollUntil([&] { return socket->ReplacedBlocks() == 5 + 39; }));
    // An oversized datagram ends the receive thread.
    SendText(peer.get(), std::string(100, 'x'), clientAddress);
    ASSERT_TRUE(client_.WaitForCode(SM_DISCONNECTED_ACTIVE));
    const auto lines = traces.Matching("UDP socket 127.0.0.1:");
    ASSERT_FALSE(lines.empty());
    // Ten lines a second; the flood may fall into two seconds.
    EXPECT_LE(lines.size(), 21u) << "the flood flooded the trace";
    EXPECT_NE(lines.back().find("44 replaced so far"), std::string::npos) << lines.back();
    EXPECT_FALSE(traces.Matching("without a line").empty());
    EXPECT_EQ(ReadText(*socket), "flood");
    std::int32_t length = -1;
    char buffer[net::kReadBufferBytes];
    EXPECT_EQ(socket->Read(buffer, nullptr, &length), S_OK);
    EXPECT_EQ(length, 0);
}

TEST_F(SocketTest, ReadOfABlockOverTheCallersBufferFailsAndKeepsTheBlock) {
    PeerSocket peer = UdpPeer();
    sockaddr_in clientAddress{};
    auto socket = ConnectedUdpClient(peer, clientAddress, 8000);

    std::vector<char> buffer(net::kReadBufferBytes);
    std::int64_t stamp = -7;
    std::int32_t length = -1;
    ASSERT_EQ(socket->Read(buffer.data(), &stamp, &length), S_OK);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(stamp, -7) << "the time stamp is left alone when nothing was received";

    const std::int64_t before = net::HostTimeStamp();
    SendText(peer.get(), std::string(5000, 'y'), clientAddress);
    ASSERT_TRUE(WaitForData(*socket));
    EXPECT_EQ(socket->Read(buffer.data(), &stamp, &length), E_FAIL);
    EXPECT_EQ(length, 5000);
    EXPECT_GE(stamp, before);
    EXPECT_TRUE(socket->IsDataAvailable());
    EXPECT_EQ(socket->Read(buffer.data(), nullptr, nullptr), E_FAIL);

    // A block of exactly the caller's buffer replaces it and is handed out.
    SendText(peer.get(), std::string(net::kReadBufferBytes, 'z'), clientAddress);
    ASSERT_TRUE(PollUntil([&] {
        std::int32_t n = 0;
        return socket->Read(buffer.data(), nullptr, &n) == S_OK && n == net::kReadBufferBytes;
    }));
    EXPECT_FALSE(socket->IsDataAvailable());
    EXPECT_EQ(buffer.back(), 'z');
}

// --- TCP clients --------------------------------------------------------

TEST_F(SocketTest, TcpPeerClosingItsEndIsReportedAndTheClientReconnectsAfterTheWait) {
    PeerSocket listener = TcpPeer();
    platform::Finished<CTCPClient> socket(&client_, 0, kLoopback, listener.Port(), 1400, 1);
    PeerSocket accepted(winsock::accept(listener.get(), nullptr, nullptr));
    ASSERT_NE(accepted.get(), winsock::INVALID_SOCKET);
    ASSERT_TRUE(socket.WaitForConnection(5000));
    ASSERT_TRUE(client_.WaitForCode(SM_CONNECTED));

    ASSERT_EQ(winsock::send(accepted.get(), "data", 4, 0), 4);
    ASSERT_TRUE(WaitForData(socket));
    EXPECT_EQ(ReadText(socket), "data");

    accepted.reset();
    ASSERT_TRUE(client_.WaitForCode(SM_DISCONNECTED_ACTIVE));
    EXPECT_EQ(client_.Codes(), (std::vector<std::int32_t>{SM_CONNECTED, SM_REMOTE_CLOSED,
                                                          SM_CONNECTION_LOST, SM_DISCONNECTED_ACTIVE}));
    EXPECT_FALSE(socket.IsConnected());
    const auto closedAt = client_.Events().back().at;

    PeerSocket again(winsock::accept(listener.get(), nullptr, nullptr));
    ASSERT_NE(again.get(), winsock::INVALID_SOCKET);
    const auto waited = Clock::now() - closedAt;
    EXPECT_GE(waited, std::chrono::milliseconds(kConnectedWaitMs * 8 / 10))
        << "reconnected before the wait after a Close ran out";
    ASSERT_TRUE(client_.WaitForCode(SM_CONNECTED, 2));
}

TEST_F(SocketTest, FailingConnectsAreRetriedAndReportedOncePerDistinctError) {
    // First the local port is taken (bind fails), then nobody listens on the
    // remote port (connect is refused), then the peer listens.
    PeerSocket localHolder = TcpPeer();
    PeerSocket remote = TcpPeer(0, false);
    const std::uint16_t localPort = localHolder.Port();
    platform::Finished<CTCPClient> socket(&client_, localPort, kLoopback, remote.Port(), 1400, 1);

    ASSERT_TRUE(client_.WaitForCode(SM_BIND_ERROR));
    EXPECT_FALSE(client_.WaitFor([](const std::vector<Raised>& e) { return e.size() > 1; },
                                 std::chrono::milliseconds(kRetryWaitMs * 6)));
    localHolder.reset();
    ASSERT_TRUE(client_.WaitForCode(SM_CONNECT_ERROR));
    EXPECT_FALSE(client_.WaitFor([](const std::vector<Raised>& e) { return e.size() > 2; },
                                 std::chrono::milliseconds(kRetryWaitMs * 6)));
    ASSERT_EQ(winsock::listen(remote.get(), 4), 0);
    ASSERT_TRUE(socket.WaitForConnection(5000));
    ASSERT_TRUE(client_.WaitForCode(SM_CONNECTED));

    const auto events = client_.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].code, SM_BIND_ERROR);
    EXPECT_EQ(events[0].error, winsock::WSAEADDRINUSE);
    EXPECT_FALSE(events[0].viaStatus);
    EXPECT_EQ(events[1].code, SM_CONNECT_ERROR);
    EXPECT_EQ(events[1].error, winsock::WSAECONNREFUSED);
    EXPECT_EQ(events[2].code, SM_CONNECTED);
    EXPECT_EQ(resources::ReasonTextId(winsock::WSAEADDRINUSE, resources::IDS_SOCKET_BIND_ERROR), 360);
    EXPECT_EQ(resources::ReasonTextId(winsock::WSAECONNREFUSED, resources::IDS_SOCKET_CONNECT_ERROR), 368);
}

TEST_F(SocketTest, UnconnectedSocketRefusesSendAndIgnoresCloseSilently) {
    PeerSocket remote = TcpPeer(0, false);  // bound, not listening: refused
    platform::Finished<CTCPClient> socket(&client_, 0, kLoopback, remote.Port(), 1400, 1);
    ASSERT_TRUE(client_.WaitForCode(SM_CONNECT_ERROR));
    const std::size_t raised = client_.Events().size();

    EXPECT_EQ(socket.Send("x", 1), E_FAIL);
    EXPECT_EQ(socket.Close(), S_OK);
    EXPECT_FALSE(socket.IsConnected());
    EXPECT_FALSE(socket.WaitForConnection(2 * kRetryWaitMs));
    EXPECT_EQ(client_.Events().size(), raised) << "an unconnected socket raised something";

    socket.Shutdown();
    const auto started = Clock::now();
    EXPECT_FALSE(socket.WaitForConnection(5000));
    EXPECT_LT(Clock::now() - started, 1s) << "the stop event must end the wait";
}

TEST_F(SocketTest, SendOfNothingOnAConnectedSocketFailsWithoutARaise) {
    PeerSocket peer = UdpPeer();
    platform::Finished<CUDPClient> socket(&client_, kLoopback, peer.Port());
    ASSERT_TRUE(socket.WaitForConnection(5000));
    ASSERT_TRUE(client_.WaitForCode(SM_CONNECTED));
    EXPECT_EQ(socket.Send("x", 0), E_FAIL);
    EXPECT_EQ(client_.Events().size(), 1u);
    EXPECT_TRUE(socket.IsConnected());
}

TEST_F(SocketTest, OwnerCloseIsAnActiveDisconnectAndTheSocketReconnectsLater) {
    PeerSocket listener = TcpPeer();
    platform::Finished<CTCPClient> socket(&client_, 0, kLoopback, listener.Port(), 1400, 1);
    PeerSocket accepted(winsock::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(socket.WaitForConnection(5000));

    EXPECT_EQ(socket.Close(), S_OK);
    EXPECT_FALSE(socket.IsConnected());
    ASSERT_TRUE(client_.WaitForCode(SM_DISCONNECTED_ACTIVE));
    PeerSocket again(winsock::accept(listener.get(), nullptr, nullptr));
    ASSERT_NE(again.get(), winsock::INVALID_SOCKET);
    ASSERT_TRUE(client_.WaitForCode(SM_CONNECTED, 2));
    // The receive thread of the closed connection ended quietly.
    EXPECT_EQ(client_.Count(SM_CONNECTION_LOST), 0u);
    EXPECT_EQ(client_.Count(SM_RECEIVE_ERROR), 0u);
}

TEST_F(SocketTest, ShutdownOfAConnectedSocketReportsDisconnectedAsInformation) {
    PeerSocket listener = TcpPeer();
    PeerSocket accepted;  // outlives the socket: the peer must not close first
    {
        platform::Finished<CTCPClient> socket(&client_, 0, kLoopback, listener.Port(), 1400, 1);
        accepted = PeerSocket(winsock::accept(listener.get(), nullptr, nullptr));
        ASSERT_TRUE(socket.WaitForConnection(5000));
        ASSERT_TRUE(client_.WaitForCode(SM_CONNECTED));
    }
    EXPECT_EQ(client_.Codes(), (std::vector<std::int32_t>{SM_CONNECTED, SM_DISCONNECTED}));
    EXPECT_EQ(WordingOfSocketMessage(SM_DISCONNECTED)->severity, MS_INFORMATION);
}

TEST_F(SocketTest, DestroyingASocketWakesAConnectThatTheSystemWouldKeepTryingForMinutes) {
    // A listener whose accept queue is full drops further connection
    // requests, so a connect to it blocks in the system's retries.
    // With a backlog of 0 the queue holds one connection.
    PeerSocket listener = TcpPeer(0, true, 0);
    PeerSocket queued = TcpConnect(listener.Port());
    ASSERT_NE(queued.get(), winsock::INVALID_SOCKET);

    const auto socketsBefore = winsock::OpenSocketCount();
    auto socket = net::MakeSocket<CTCPClient>(&client_, 0, kLoopback, listener.Port(), 1400, 1);
    EXPECT_FALSE(socket->WaitForConnection(300)) << "the queue was not full";
    const auto started = Clock::now();
    socket.reset();
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(winsock::OpenSocketCount(), socketsBefore);
    EXPECT_EQ(client_.Count(SM_CONNECTED), 0u);
}

TEST_F(SocketTest, OwnerThreadsSendReadAndCloseWhileTheSocketReceives) {
    // The peer echoes every datagram; the owner sends, reads and closes from
    // three threads at once. Every block read must be one that was sent.
    PeerSocket peer = UdpPeer();
    const std::uint16_t peerPort = peer.Port();
    std::atomic<bool> done{false};
    std::thread echo([&] {
        while (!done) {
            sockaddr_in from{};
            const std::string text = ReceiveText(peer.get(), 20, &from);
            if (!text.empty()) SendText(peer.get(), text, from);
        }
    });
    {
        platform::Finished<CUDPClient> socket(&client_, kLoopback, peerPort);
        ASSERT_TRUE(socket.WaitForConnection(5000));
        std::thread sender([&] {
            for (int i = 0; i < 400; ++i) {
                const std::string text = "block-" + std::to_string(i);
                (void)socket.Send(text.data(), static_cast<std::int32_t>(text.size()));
                if (i % 40 == 0) socket.WaitForConnection(100);
            }
        });
        std::thread closer([&] {
            for (int i = 0; i < 4; ++i) {
                socket.WaitForConnection(1000);
                EXPECT_EQ(socket.Close(), S_OK);
            }
        });
        std::atomic<int> blocks{0};
        std::atomic<bool> stopReading{false};
        std::thread reader([&] {
            char buffer[net::kReadBufferBytes];
            while (!stopReading) {
                std::int32_t length = 0;
                if (socket.IsDataAvailable() && socket.Read(buffer, nullptr, &length) == S_OK &&
                    length > 0) {
                    const std::string text(buffer, static_cast<std::size_t>(length));
                    EXPECT_EQ(text.rfind("block-", 0), 0u) << text;
                    ++blocks;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        sender.join();
        closer.join();
        // Whatever the races left over, the socket comes back and echoes arrive.
        EXPECT_TRUE(PollUntil([&] {
            (void)socket.Send("block-last", 10);
            return blocks > 0;
        }));
        stopReading = true;
        reader.join();
        EXPECT_GT(blocks, 0);
    }
    done = true;
    echo.join();
    EXPECT_GE(client_.Count(SM_DISCONNECTED_ACTIVE), 1u);
}

TEST_F(SocketTest, ManySocketsComeAndGoWhileTheirPeersTalk) {
    // Construction and teardown racing with the threads they start.
    PeerSocket peer = UdpPeer();
    for (int round = 0; round < 20; ++round) {
        platform::Finished<CUDPClient> socket(&client_, kLoopback, peer.Port());
        if (round % 2 == 0) socket.WaitForConnection(1000);
        (void)socket.Send("tick", 4);
    }
    EXPECT_GE(client_.Count(SM_CONNECTED), 10u);
}

}  // namespace
