/*
 * Runs real TCP and UDP sockets over loopback through the winsock calls and checks results and
 * error numbers against what Winsock programs expect. The helpers bind to port 0, let the system
 * pick a free port and read it back, so tests need no fixed ports. The last error is kept per
 * thread: it has to be read on the thread that made the failing call, before that thread makes
 * another one. The start-up count and the failure hooks outlast a test, so a fixture resets them.
 * The closing tests block a call on a second thread and end it from the first.
 */
#include "platform/winsock/winsock.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using winsock::INVALID_SOCKET;
using winsock::SOCKET;
using winsock::SOCKET_ERROR;

using winsock::UniqueSocket;

// Port and address are given in host order and stored in network order; 0x7F000001 is 127.0.0.1.
sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(0x7F000001);
    return address;
}

// The result points at the argument itself, so pass a named address that outlives the call.
const sockaddr* AsAddress(const sockaddr_in& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

// Tells which port the system chose after a bind to port 0.
std::uint16_t PortOf(SOCKET s) {
    sockaddr_in address{};
    // Goes in as the room available and comes back as the length written.
    int length = sizeof address;
    EXPECT_EQ(winsock::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
    return ntohs(address.sin_port);
}

// Port 0 lets the system choose a free one. The caller owns the socket that comes back, also when
// the bind failed and the test was marked as failed.
SOCKET BoundSocket(int type, std::uint16_t port = 0) {
    const SOCKET s = winsock::socket(AF_INET, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
    const sockaddr_in address = Loopback(port);
    EXPECT_EQ(winsock::bind(s, AsAddress(address), sizeof address), 0) << winsock::WSAGetLastError();
    return s;
}

// A pair of UDP sockets on loopback connected to each other.
struct UdpPair {
    // Both members are bound before the constructor body runs, so each port is known when the
    // other side connects to it. Once connected, a plain send needs no address and each socket
    // hears only its peer.
    UniqueSocket a{BoundSocket(SOCK_DGRAM)};
    UniqueSocket b{BoundSocket(SOCK_DGRAM)};
    UdpPair() {
        const sockaddr_in toB = Loopback(PortOf(b.get()));
        const sockaddr_in toA = Loopback(PortOf(a.get()));
        EXPECT_EQ(winsock::connect(a.get(), AsAddress(toB), sizeof toB), 0);
        EXPECT_EQ(winsock::connect(b.get(), AsAddress(toA), sizeof toA), 0);
    }
};

void SetReceiveTimeout(SOCKET s, std::uint32_t milliseconds) {
    // Winsock takes this timeout as a 32-bit number of milliseconds, where POSIX takes a timeval.
    // The ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(winsock::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO,
                                  reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds),
              0);
}

// --- start-up and clean-up ----------------------------------------------

class WinsockStartupTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The hooks have to be cleared before the loop: a cleanup that is made to fail does not
        // lower the count, and the loop would never end.
        winsock::SetStartupFailureForTesting(0);
        winsock::SetCleanupFailureForTesting(0);
        while (winsock::StartupCountForTesting() > 0) winsock::WSACleanup();
    }
};

TEST_F(WinsockStartupTest, CleanupUndoesOneStartupAndFailsWithoutOne) {
    winsock::WSADATA data;
    ASSERT_EQ(winsock::WSAStartup(winsock::MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, winsock::MAKEWORD(2, 2));
    // A second start-up succeeds and is counted, so it takes two cleanups to undo both, and the
    // third one fails.
    ASSERT_EQ(winsock::WSAStartup(winsock::MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(winsock::WSACleanup(), 0);
    EXPECT_EQ(winsock::WSACleanup(), 0);
    EXPECT_EQ(winsock::WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSANOTINITIALISED);
}

TEST_F(WinsockStartupTest, TestHooksMakeStartupAndCleanupFailWithTheGivenError) {
    winsock::WSADATA data;
    winsock::SetStartupFailureForTesting(winsock::WSASYSNOTREADY);
    // WSAStartup returns its error directly, while WSACleanup below returns SOCKET_ERROR and
    // leaves the number to WSAGetLastError.
    EXPECT_EQ(winsock::WSAStartup(winsock::MAKEWORD(2, 2), &data), winsock::WSASYSNOTREADY);
    EXPECT_EQ(winsock::StartupCountForTesting(), 0);
    winsock::SetStartupFailureForTesting(0);
    ASSERT_EQ(winsock::WSAStartup(winsock::MAKEWORD(2, 2), &data), 0);

    winsock::SetCleanupFailureForTesting(winsock::WSAEINPROGRESS);
    EXPECT_EQ(winsock::WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAEINPROGRESS);
    // The failed cleanup leaves the start-up standing; TearDown undoes it.
    EXPECT_EQ(winsock::StartupCountForTesting(), 1);
}

TEST_F(WinsockStartupTest, VersionsBelowOnePointOneAreRefused) {
    winsock::WSADATA data;
    EXPECT_EQ(winsock::WSAStartup(winsock::MAKEWORD(1, 0), &data), winsock::WSAVERNOTSUPPORTED);
    // A version above the highest supported one is accepted, and the highest, 2.2, is reported
    // back.
    EXPECT_EQ(winsock::WSAStartup(winsock::MAKEWORD(3, 0), &data), 0);
    EXPECT_EQ(data.wVersion, winsock::MAKEWORD(2, 2));
}

TEST(WinsockTest, LastErrorIsPerThread) {
    winsock::WSASetLastError(10061);
    int other = -1;
    // The thread is joined before anything is compared, so its error was certainly set between
    // this thread's set and get.
    std::thread([&] {
        winsock::WSASetLastError(10054);
        other = winsock::WSAGetLastError();
    }).join();
    EXPECT_EQ(other, 10054);
    EXPECT_EQ(winsock::WSAGetLastError(), 10061);
}

// --- errors in Winsock numbers ------------------------------------------

TEST(WinsockTest, ClosedHandlesAreNotSocketsAndAreNeverReused) {
    const SOCKET first = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(first, INVALID_SOCKET);
    ASSERT_EQ(winsock::closesocket(first), 0);
    const SOCKET second = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    UniqueSocket owned(second);
    // POSIX would hand out the lowest free descriptor, very often the one just closed. A handle
    // that is never reused lets a late call on a closed socket fail and not reach a stranger's.
    EXPECT_NE(second, first);
    char byte = 0;
    EXPECT_EQ(winsock::send(first, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAENOTSOCK);
    EXPECT_EQ(winsock::closesocket(first), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAENOTSOCK);
}

TEST(WinsockTest, ConnectionErrorsUseWinsockNumbers) {
    UniqueSocket listener(BoundSocket(SOCK_STREAM));
    ASSERT_EQ(winsock::listen(listener.get(), 4), 0);
    const std::uint16_t port = PortOf(listener.get());

    // The port another socket listens on.
    UniqueSocket taken(winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const sockaddr_in address = Loopback(port);
    EXPECT_EQ(winsock::bind(taken.get(), AsAddress(address), sizeof address), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAEADDRINUSE);

    // Nobody listens: TCP connect is refused.
    UniqueSocket bound(BoundSocket(SOCK_STREAM));
    // The socket is bound but does not listen. Keeping it open holds the port, so no other program
    // can start listening there before the connect.
    const sockaddr_in unused = Loopback(PortOf(bound.get()));
    UniqueSocket client(winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    EXPECT_EQ(winsock::connect(client.get(), AsAddress(unused), sizeof unused), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAECONNREFUSED);

    // A refused datagram is a reset on the next receive, as under Winsock.
    UniqueSocket udp(BoundSocket(SOCK_DGRAM));
    UniqueSocket gone(BoundSocket(SOCK_DGRAM));
    // The port has to be read before the socket is closed.
    const sockaddr_in goneAddress = Loopback(PortOf(gone.get()));
    gone.reset();
    ASSERT_EQ(winsock::connect(udp.get(), AsAddress(goneAddress), sizeof goneAddress), 0);
    // This send still succeeds, because the refusal comes back only afterwards. The connected
    // socket reports it on its next receive.
    ASSERT_EQ(winsock::send(udp.get(), "x", 1, 0), 1);
    // Bounds the wait, so a refusal that never arrives fails the test and does not hang it.
    SetReceiveTimeout(udp.get(), 2000);
    char buffer[8];
    EXPECT_EQ(winsock::recv(udp.get(), buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAECONNRESET);
}

TEST(WinsockTest, DatagramSocketConnectedToTheZeroAddressHearsEverySender) {
    // Connected to one peer first; 0.0.0.0 then dissolves the association,
    // so a sender on another loopback address is heard.
    UdpPair pair;
    // Only the family is set below; address and port stay 0, which is what dissolves the
    // association.
    sockaddr_in zero{};
    zero.sin_family = AF_INET;
    ASSERT_EQ(winsock::connect(pair.b.get(), AsAddress(zero), sizeof zero), 0)
        << winsock::WSAGetLastError();

    UniqueSocket other(winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    sockaddr_in otherAddress = Loopback(0);
    otherAddress.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
    ASSERT_EQ(winsock::bind(other.get(), AsAddress(otherAddress), sizeof otherAddress), 0)
        << "cannot bind 127.0.0.2, Winsock error " << winsock::WSAGetLastError();
    // The port is read after the association is dissolved, so the datagram goes to the port the
    // socket holds now.
    const sockaddr_in toB = Loopback(PortOf(pair.b.get()));
    ASSERT_EQ(winsock::sendto(other.get(), "far", 3, 0, AsAddress(toB), sizeof toB), 3);

    SetReceiveTimeout(pair.b.get(), 2000);
    char buffer[8] = {};
    sockaddr_in from{};
    int fromLength = sizeof from;
    ASSERT_EQ(winsock::recvfrom(pair.b.get(), buffer, sizeof buffer, 0,
                                reinterpret_cast<sockaddr*>(&from), &fromLength),
              3)
        << "not heard, Winsock error " << winsock::WSAGetLastError();
    EXPECT_EQ(std::string(buffer, 3), "far");
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0x7F000002u);
    // Unconnected: a plain send has no destination.
    EXPECT_EQ(winsock::send(pair.b.get(), "x", 1, 0), SOCKET_ERROR);
}

TEST(WinsockTest, UniqueSocketClosesWhatItOwnsOnce) {
    // Counts are compared with this start value, since other sockets may be open in the process.
    const std::size_t before = winsock::OpenSocketCount();
    {
        UniqueSocket first(winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
        ASSERT_TRUE(first);
        UniqueSocket second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(winsock::OpenSocketCount(), before + 1);

        // Assignment closes the socket it replaces.
        second = UniqueSocket(winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
        // One socket was opened and one closed, so the count has not moved.
        EXPECT_EQ(winsock::OpenSocketCount(), before + 1);

        // release hands the socket out unclosed; reset of nothing is 0.
        const SOCKET released = second.release();
        EXPECT_EQ(second.reset(), 0);
        // The count still includes the released socket, which nobody owns at this point.
        EXPECT_EQ(winsock::OpenSocketCount(), before + 1);
        // reset reports what closesocket said.
        EXPECT_EQ(second.reset(released), 0);
        // This call closes the socket that the reset above took over; that one had nothing to
        // close and returned 0.
        EXPECT_EQ(second.reset(), 0);
        EXPECT_EQ(winsock::OpenSocketCount(), before);
        // The temporary takes a handle that is already closed, so its reset passes on the failure
        // of closesocket.
        EXPECT_EQ(UniqueSocket(released).reset(), SOCKET_ERROR) << "closed twice";
        EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAENOTSOCK);
    }
    EXPECT_EQ(winsock::OpenSocketCount(), before);
}

TEST(WinsockTest, ReceiveTimeOutIsTimedOut) {
    UdpPair pair;
    SetReceiveTimeout(pair.a.get(), 50);
    char buffer[8];
    const auto started = Clock::now();
    EXPECT_EQ(winsock::recv(pair.a.get(), buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAETIMEDOUT);
    // Ten milliseconds less than the timeout, to leave room for rounding in timers.
    EXPECT_GE(Clock::now() - started, 40ms);
}

TEST(WinsockTest, DatagramLongerThanTheBufferIsAMessageSizeError) {
    UdpPair pair;
    SetReceiveTimeout(pair.b.get(), 2000);
    const std::string fits(16, 'f');
    const std::string tooLong(17, 't');
    char buffer[16];
    ASSERT_EQ(winsock::send(pair.a.get(), tooLong.data(), static_cast<int>(tooLong.size()), 0), 17);
    // The datagram is one byte longer than the buffer. A POSIX recv would cut it to 16 bytes and
    // report success.
    EXPECT_EQ(winsock::recv(pair.b.get(), buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAEMSGSIZE);
    ASSERT_EQ(winsock::send(pair.a.get(), fits.data(), static_cast<int>(fits.size()), 0), 16);
    // Getting the whole second datagram shows that the rest of the long one was dropped and not
    // kept for this call.
    EXPECT_EQ(winsock::recv(pair.b.get(), buffer, sizeof buffer, 0), 16);
}

TEST(WinsockTest, SendingToAClosedTcpPeerFailsWithoutASignal) {
    UniqueSocket listener(BoundSocket(SOCK_STREAM));
    ASSERT_EQ(winsock::listen(listener.get(), 4), 0);
    UniqueSocket client(winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const sockaddr_in address = Loopback(PortOf(listener.get()));
    ASSERT_EQ(winsock::connect(client.get(), AsAddress(address), sizeof address), 0);
    // Accepts the connection and closes it at once, so the client is left with a peer that is
    // gone.
    ASSERT_EQ(winsock::closesocket(winsock::accept(listener.get(), nullptr, nullptr)), 0);

    // The first sends may still be taken; the peer's reset ends them. A
    // SIGPIPE would end the test program here.
    int result = 0;
    // Tries for about 100 ms at least, with pauses that give the reset time to arrive, and stops
    // at the first failure.
    for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) {
        result = winsock::send(client.get(), "data", 4, 0);
        if (result != SOCKET_ERROR) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAECONNRESET);
}

// --- closesocket wakes blocked calls --------------------------------------

TEST(WinsockTest, ClosesocketEndsABlockedReceiveWithInterrupted) {
    UdpPair pair;
    std::atomic<int> result{0};
    std::atomic<int> error{0};
    // The handle is copied before the thread starts, because the reset below changes pair.a while
    // the receiver runs.
    const SOCKET a = pair.a.get();
    std::thread receiver([&] {
        char buffer[8];
        result = winsock::recv(a, buffer, sizeof buffer, 0);
        // Read on the receiver's own thread, since the last error of another thread cannot be
        // seen.
        error = winsock::WSAGetLastError();
    });
    // The receiver may not have blocked yet: either way the call must end.
    std::this_thread::sleep_for(20ms);
    const auto openBefore = winsock::OpenSocketCount();
    ASSERT_EQ(pair.a.reset(), 0);
    receiver.join();
    EXPECT_EQ(result, SOCKET_ERROR);
    // A receive that was already blocked is interrupted; one that starts after the close finds a
    // handle that is no longer a socket.
    EXPECT_TRUE(error == winsock::WSAEINTR || error == winsock::WSAENOTSOCK) << error;
    // Checked after the join, so the receiver has let go of the socket too.
    EXPECT_EQ(winsock::OpenSocketCount(), openBefore - 1);
}

TEST(WinsockTest, ClosesocketEndsABlockedAcceptWithInterrupted) {
    UniqueSocket listener(BoundSocket(SOCK_STREAM));
    ASSERT_EQ(winsock::listen(listener.get(), 4), 0);
    // Starts at a value other than INVALID_SOCKET, so the check at the end shows that accept wrote
    // its result.
    std::atomic<SOCKET> accepted{0};
    std::atomic<int> error{0};
    std::atomic<bool> entered{false};
    const SOCKET s = listener.get();
    std::thread waiter([&] {
        entered = true;
        accepted = winsock::accept(s, nullptr, nullptr);
        error = winsock::WSAGetLastError();
    });
    while (!entered) std::this_thread::yield();
    // The flag is raised just before accept is called, so this pause gives the thread time to
    // block inside it.
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(listener.reset(), 0);
    waiter.join();
    EXPECT_EQ(accepted, INVALID_SOCKET);
    EXPECT_TRUE(error == winsock::WSAEINTR || error == winsock::WSAENOTSOCK) << error;
}

TEST(WinsockTest, CancelBlockingCallsEndsAConnectStuckInRetries) {
    // A full accept queue drops connection requests: connect would block
    // for as long as the system retries.
    UniqueSocket listener(BoundSocket(SOCK_STREAM));
    // With a backlog of 0 the queue holds very little: the first connection below is never
    // accepted and fills it, so the second one gets no answer.
    ASSERT_EQ(winsock::listen(listener.get(), 0), 0);
    const sockaddr_in address = Loopback(PortOf(listener.get()));
    UniqueSocket queued(winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_EQ(winsock::connect(queued.get(), AsAddress(address), sizeof address), 0);

    UniqueSocket stuck(winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    std::atomic<int> result{0};
    std::atomic<int> error{0};
    std::thread connector([&] {
        result = winsock::connect(stuck.get(), AsAddress(address), sizeof address);
        error = winsock::WSAGetLastError();
    });
    std::this_thread::sleep_for(100ms);
    // A connect that had already failed would have stored SOCKET_ERROR by now.
    EXPECT_EQ(result, 0) << "connect ended before it was cancelled";
    const auto started = Clock::now();
    // Ends the blocked call without closing the socket. The handle stays with its owner, so the
    // connector thread can read it from there without a copy.
    ASSERT_EQ(winsock::CancelBlockingCalls(stuck.get()), 0);
    connector.join();
    // Far below the time the system would spend on its own retries, so the cancel and not a
    // timeout ended the call.
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(error, winsock::WSAEINTR);
}

}  // namespace
