#pragma once

// The socket base: one IPv4 connection to a fixed peer that keeps itself
// alive. A connection thread opens the socket as soon as the object exists
// and reopens it whenever it is lost; while connected, a receive thread (in
// receive modes 1 and 3) copies every incoming block into a one-block buffer
// that the owner polls with Read. Everything that happens to the connection
// is raised as an ET_SocketMessage to the message client.
//
// The buffer holds one block, as the owners' exchanges expect (a reply is
// whatever block came last). A block that arrives before the one in the
// buffer was read replaces it: every such block is counted
// (ReplacedBlocks) and traced.
//
// Threads: the connection thread (from construction to teardown), at most one
// receive thread at a time, and the owner's threads calling Send, Read,
// IsDataAvailable, IsConnected, WaitForConnection and Close. Messages reach
// the client on all of them. A client must neither delete the socket nor call
// Close or Read from inside OnMessage/OnStatus.
//
// Locks, always in this order: the data lock (installing and closing the
// socket, the receive buffer) before the status lock (message bookkeeping and
// reading the Winsock error). Both are re-entrant.
//
// Making and ending a socket: every socket class is made only as
// platform::Finished<T> (net::MakeSocket; the constructors are protected).
// Finished calls StartThreads once the whole object is built, so the
// connection thread never sees a half-built object, and calls StopThreads
// before any destructor runs, so no thread sees a half-destroyed one. Both
// threads are platform::Worker runs: the connection thread's wake hook
// cancels a connect still pending in Open, the receive thread's closes the
// socket (Close), and the connection thread joins its receive thread before
// it opens again and when it ends. A class that adds threads starts them in
// its own StartThreads and stops them in its StopThreads, then calls its
// base's.
//
// What the owner decides (time-out, clock) comes in net::SocketSettings.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "net/message_server.h"
#include "net/socket_messages.h"
#include "platform/win32/critical_section.h"
#include "platform/win32/event.h"
#include "platform/win32/types.h"
#include "platform/win32/worker.h"
#include "platform/winsock/winsock.h"

namespace net {

// Waits of the connection thread and of teardown, in milliseconds. Tests
// lower them to keep the suite fast; the behaviour stays the same.
extern std::atomic<std::uint32_t> RetryWaitMs;      // 500: between failed attempts
extern std::atomic<std::uint32_t> ConnectedWaitMs;  // 5000: while connected, and after a Close
extern std::atomic<std::uint32_t> CloseTimeoutMs;   // 100: send/receive time-out set before closing
extern std::atomic<std::uint32_t> ShutdownWaitMs;   // 1000 per thread: Shutdown waits twice this for
                                                    // the connection thread, which joins the receive thread

// Largest block Read hands out; the caller's buffer holds at least this many bytes.
inline constexpr std::int32_t kReadBufferBytes = 4096;

// Receive modes with a receive thread.
[[nodiscard]] constexpr bool ReceiveModeHasThread(std::int32_t mode) { return mode == 1 || mode == 3; }

// The host library's time stamp now (CQuorNode::GetTimeStamp). Any thread.
std::int64_t HostTimeStamp();

// What a socket takes from its owner, fixed at construction.
struct SocketSettings {
    // Send and receive time-out set on every socket when it is installed; 0: none.
    std::uint32_t timeoutMs = 0;
    // Time stamps of received blocks, in host ticks. Called on the receive
    // thread and at construction; must be safe on any thread.
    std::function<std::int64_t()> clock = &HostTimeStamp;
};

// The one way to make a socket object: the most derived class, finished.
template <class T, class... Args>
std::unique_ptr<platform::Finished<T>> MakeSocket(Args&&... args) {
    return std::make_unique<platform::Finished<T>>(std::forward<Args>(args)...);
}

}  // namespace net

using winsock::INVALID_SOCKET;
using winsock::SOCKET;

class CSocket : public CMessageServer {
public:
    ~CSocket() override;

    // Attaches the pending Winsock error to the error codes 9 to 17 and
    // serialises the bookkeeping under the status lock. Any thread.
    void RaiseStatus(std::int32_t code) override;

    // Obtains a connected socket, or none (connection thread).
    virtual winsock::UniqueSocket Open();
    // Closes the installed socket, if any, and wakes the connection thread. Any thread.
    virtual HRESULT Close();

    // Sends one block; 0 or E_FAIL. Any thread.
    [[nodiscard]] HRESULT Send(const void* data, std::int32_t length);
    // Hands out the block received last (see the .cpp); buffer holds at least
    // kReadBufferBytes. timeStamp and length may be null. Any thread.
    [[nodiscard]] HRESULT Read(void* buffer, std::int64_t* timeStamp, std::int32_t* length);
    [[nodiscard]] bool IsDataAvailable() const { return dataAvailable_.load(); }
    // Blocks that replaced one not yet read, since construction. Any thread.
    [[nodiscard]] std::int64_t ReplacedBlocks() const { return replacedBlocks_.load(); }
    [[nodiscard]] bool IsConnected() const { return socket_.load() != INVALID_SOCKET; }
    // True when a connection is installed within the time; false on time-out
    // or when the object shuts down. Any thread.
    bool WaitForConnection(std::uint32_t milliseconds);
    // Stops the object: no new connection is made, the socket is closed and
    // the connection thread (which joins the receive thread) is woken and
    // waited for, at most twice ShutdownWaitMs. Owner's thread.
    void Shutdown();

    [[nodiscard]] bool IsRunning() const { return running_.load(); }
    [[nodiscard]] std::int32_t GetProtocol() const { return protocol_; }
    [[nodiscard]] std::int32_t GetReceiveMode() const { return receiveMode_; }
    [[nodiscard]] std::uint16_t GetBufferSize() const { return bufferSize_; }
    [[nodiscard]] std::int32_t GetSocketType() const { return socketType_; }

protected:
    // remoteAddress is IPv4 in host byte order; protocol 6 (TCP) or 17 (UDP);
    // bufferSize is the largest block received at once. The client is
    // borrowed and may be null. Connecting begins in StartThreads.
    CSocket(CMessageClient* client, std::uint16_t localPort, std::uint32_t remoteAddress,
            std::uint16_t remotePort, std::int32_t protocol, std::uint16_t bufferSize,
            std::int32_t receiveMode, net::SocketSettings settings);

    // Called by platform::Finished on the owner's thread: the first once the
    // object is whole, the second before any destructor runs.
    virtual void StartThreads();  // starts the connection thread
    virtual void StopThreads();   // Shutdown, then joins both threads without bound

    // Registers a socket that Open is about to block on, so that the stop can
    // cancel the blocking call. False (and nothing registered) once the
    // object has stopped running: Open then gives up.
    bool BeginOpening(SOCKET s);
    void EndOpening();

    const sockaddr_in& LocalSocketAddress() const { return localSocketAddress_; }
    const sockaddr_in& RemoteSocketAddress() const { return remoteSocketAddress_; }
    platform::CriticalSection& DataLock() { return dataLock_; }

private:
    void ConnectionThread(const platform::StopToken& stop);
    void ReceiveThread();
    // Called with the data lock held, by the connection thread.
    void StartReceiveThread();
    void InstallSocket(winsock::UniqueSocket s);
    // "UDP socket A.B.C.D:PORT" for traces: the protocol and the peer.
    std::string PeerText() const;
    // Traces a block that replaced one of previousLength bytes (receive thread).
    void TraceReplacedBlock(std::int32_t length, std::int32_t previousLength, std::int64_t replaced,
                            std::int64_t heldBack);
    void CancelOpening();
    static void SetTimeouts(SOCKET s, std::uint32_t milliseconds);

    const std::uint32_t localAddress_;
    const std::uint16_t localPort_;
    const std::uint32_t remoteAddress_;
    const std::uint16_t remotePort_;
    const std::int32_t protocol_;
    const std::int32_t receiveMode_;
    const net::SocketSettings settings_;

    platform::ManualResetEvent stopEvent_{false};       // ends WaitForConnection
    platform::ManualResetEvent connectedEvent_{false};
    platform::ManualResetEvent wakeEvent_{false};       // set by Close for the connection thread

    std::atomic<SOCKET> socket_{INVALID_SOCKET};    // written under dataLock_; closed only by Close
    std::atomic<SOCKET> openingSocket_{INVALID_SOCKET};  // written under dataLock_; owned by Open
    sockaddr_in localSocketAddress_{};
    sockaddr_in remoteSocketAddress_{};
    std::atomic<bool> running_{true};
    std::int64_t receiveTimeStamp_ = 0;  // guarded by dataLock_

    platform::CriticalSection statusLock_;
    platform::CriticalSection dataLock_;

    std::unique_ptr<char[]> receiveBuffer_;  // bufferSize_ + 1 bytes, guarded by dataLock_
    std::int32_t receivedLength_ = 0;        // guarded by dataLock_
    std::atomic<bool> dataAvailable_{false}; // written under dataLock_
    std::atomic<std::int64_t> replacedBlocks_{0};  // written under dataLock_
    const std::int32_t socketType_;
    const std::uint16_t bufferSize_;

    platform::Worker connectionThread_;  // started and stopped by the owner
    platform::Worker receiveThread_;     // started and joined by the connection thread
};
