#pragma once

// Doubles for the socket tests: a message client that records what it is
// told, loopback peers on the Winsock layer, and a fixture that lowers the
// socket library's waits so that reconnect cycles take milliseconds.
// Sockets are made as the library's owners make them: platform::Finished<T>,
// on the stack or through net::MakeSocket.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/message_server.h"
#include "platform/winsock/winsock.h"

namespace net_test {

using namespace std::chrono_literals;

inline constexpr std::uint32_t kLoopback = 0x7F000001;       // 127.0.0.1
inline constexpr std::uint32_t kOtherLoopback = 0x7F000002;  // 127.0.0.2
// Bound of every wait for something that must happen.
inline constexpr auto kEventually = 5s;

struct Raised {
    CMessageServer* sender;
    std::int32_t code;
    std::int32_t error;
    bool viaStatus;  // OnStatus, not OnMessage
    std::chrono::steady_clock::time_point at;
};

// Records every OnMessage and OnStatus; safe for calls from several threads.
class RecordingClient : public CMessageClient {
public:
    void OnMessage(CMessageServer* sender, std::int32_t code, std::int32_t error) override;
    void OnStatus(CMessageServer* sender, std::int32_t code) override;

    std::vector<Raised> Events();
    std::vector<std::int32_t> Codes();
    std::size_t Count(std::int32_t code);
    std::size_t Count(std::int32_t code, std::int32_t error);
    // Waits until pred holds over the events, at most timeout.
    bool WaitFor(const std::function<bool(const std::vector<Raised>&)>& pred,
                 std::chrono::milliseconds timeout = kEventually);
    // Waits until code has been raised at least count times.
    bool WaitForCode(std::int32_t code, std::size_t count = 1,
                     std::chrono::milliseconds timeout = kEventually);

private:
    void Record(const Raised& raised);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Raised> events_;
};

// Polls until done() holds, as the owner of a socket polls it; false when the
// bound ran out.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kEventually);

// An owned Winsock socket for test peers.
class PeerSocket : public winsock::UniqueSocket {
public:
    using UniqueSocket::UniqueSocket;
    // Local port in host byte order.
    [[nodiscard]] std::uint16_t Port() const;
};

sockaddr_in Loopback(std::uint16_t port, std::uint32_t address = kLoopback);
// A UDP socket bound to the loopback address and the given port (0: any).
PeerSocket UdpPeer(std::uint16_t port = 0, std::uint32_t address = kLoopback);
// A TCP socket bound to 127.0.0.1 and the given port (0: any); listening if asked.
PeerSocket TcpPeer(std::uint16_t port = 0, bool listening = true, int backlog = 16);
// A TCP connection to 127.0.0.1:port; an invalid PeerSocket when refused.
PeerSocket TcpConnect(std::uint16_t port);
// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort(int type);

// recvfrom with a receive time-out; the datagram's text, "" on time-out.
std::string ReceiveText(winsock::SOCKET s, std::uint32_t timeoutMs, sockaddr_in* from = nullptr);
void SendText(winsock::SOCKET s, const std::string& text, const sockaddr_in& to);

// Lowers the library's waits for one test and restores them after it.
class FastSocketTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static constexpr std::uint32_t kRetryWaitMs = 40;
    static constexpr std::uint32_t kConnectedWaitMs = 300;

    RecordingClient client_;
    std::size_t socketsBefore_ = 0;

private:
    std::uint32_t savedRetry_ = 0, savedConnected_ = 0, savedClose_ = 0, savedShutdown_ = 0;
};

}  // namespace net_test
