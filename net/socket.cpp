/*
 * Keeps one connection open from a background thread, reopens it after a loss and moves incoming
 * blocks into a one-block buffer. ConnectionThread calls Open; InstallSocket publishes the result
 * in socket_ and starts ReceiveThread, which fills the buffer that Read empties. A lost connection
 * ends in Close, which invalidates socket_ and wakes ConnectionThread to try again after a wait.
 * Shutdown clears running_ before it closes, so a socket that Open returns later is not installed.
 * The data lock covers the handle and the buffer, and the status lock covers what was last
 * reported.
 */
#include "net/socket.h"

#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "driver/driver_state.h"
#include "quorapi/quorapi.h"

namespace net {

std::atomic<std::uint32_t> RetryWaitMs{500};
std::atomic<std::uint32_t> ConnectedWaitMs{5000};
std::atomic<std::uint32_t> CloseTimeoutMs{100};
std::atomic<std::uint32_t> ShutdownWaitMs{1000};

std::int64_t HostTimeStamp() {
    // The result code is ignored; if the call stores nothing, the time stamp is 0.
    std::int64_t now = 0;
    (void)CQuorNode::GetTimeStamp(&now);
    return now;
}

}  // namespace net

namespace {

// Receive errors after which the connection counts as gone (besides the
// TCP time-out); WSAEINTR and WSAECONNABORTED end it quietly.
bool IsReceiveConnectionError(int error) {
    using namespace winsock;
    // WSAETIMEDOUT is left out because ReceiveThread decides it by socket type: it ends a TCP
    // connection, but a datagram socket goes on receiving.
    switch (error) {
    case WSAEINVAL: case WSAENETDOWN: case WSAENETRESET: case WSAECONNRESET: case WSAENOTCONN:
    case WSAESHUTDOWN: case WSANOTINITIALISED:
        return true;
    default:
        return false;
    }
}

// Send errors after which the socket is closed.
bool IsSendConnectionError(int error) {
    using namespace winsock;
    // Unlike the receive side, WSAETIMEDOUT and WSAECONNABORTED count here. An error not listed,
    // such as WSAENOBUFS, fails the one Send and leaves the connection open.
    switch (error) {
    case WSAEACCES: case WSAEINVAL: case WSAENETDOWN: case WSAENETRESET: case WSAECONNABORTED:
    case WSAECONNRESET: case WSAENOTCONN: case WSAESHUTDOWN: case WSAETIMEDOUT:
    case WSAEHOSTUNREACH: case WSANOTINITIALISED:
        return true;
    default:
        return false;
    }
}

bool EndsQuietly(int error) { return error == winsock::WSAEINTR || error == winsock::WSAECONNABORTED; }

// Takes address and port in host byte order and stores them in network order. Address 0 is the
// wildcard address, and port 0 in a bind lets the system choose one.
sockaddr_in MakeSocketAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    socketAddress.sin_addr.s_addr = htonl(address);
    return socketAddress;
}

// Settings without a clock take the host library's.
net::SocketSettings WithClock(net::SocketSettings settings) {
    if (!settings.clock) settings.clock = &net::HostTimeStamp;
    return settings;
}

// Lines of replaced blocks a receive thread traces per second at most; the
// others are counted into the next line, so that a peer sending too fast
// cannot flood the trace.
constexpr int kReplacedTracesPerSecond = 10;

std::int32_t SocketTypeOf(std::int32_t protocol) {
    if (protocol == IPPROTO_TCP) return SOCK_STREAM;
    if (protocol == IPPROTO_UDP) return SOCK_DGRAM;
    return SOCK_RAW;
}

}  // namespace

// Members are initialised in the order of their declaration, and receiveBuffer_ is declared before
// bufferSize_. Its size must therefore come from the parameter, as the member has no value yet at
// that point.
CSocket::CSocket(CMessageClient* client, std::uint16_t localPort, std::uint32_t remoteAddress,
                 std::uint16_t remotePort, std::int32_t protocol, std::uint16_t bufferSize,
                 std::int32_t receiveMode, net::SocketSettings settings)
    : CMessageServer(client),
      localAddress_(0),
      localPort_(localPort),
      remoteAddress_(remoteAddress),
      remotePort_(remotePort),
      protocol_(protocol),
      receiveMode_(receiveMode),
      settings_(WithClock(std::move(settings))),
      receiveBuffer_(new char[static_cast<std::size_t>(bufferSize) + 1]()),
      socketType_(SocketTypeOf(protocol)),
      bufferSize_(bufferSize) {
    localSocketAddress_ = MakeSocketAddress(localAddress_, localPort_);
    remoteSocketAddress_ = MakeSocketAddress(remoteAddress_, remotePort_);
    receiveTimeStamp_ = settings_.clock();
}

// The threads were stopped and joined by StopThreads (platform::Finished)
// before any destructor of the object ran.
CSocket::~CSocket() = default;

void CSocket::StartThreads() {
    const bool started = connectionThread_.Start(
        [this](const platform::StopToken& stop) { ConnectionThread(stop); },
        [this] { CancelOpening(); });
    if (!started) RaiseStatus(SM_OPEN_ERROR);
}

// Shutdown waits only for a bounded time, so the joins after it are what guarantees that no thread
// still uses the object when its destructors run.
void CSocket::StopThreads() {
    Shutdown();
    connectionThread_.Join();
    // Only a receive thread the connection thread could not join is left.
    receiveThread_.Join();
}

void CSocket::StartReceiveThread() {
    // The buffer is emptied for the new connection, even in a mode without a receive thread. Until
    // then a block from the previous connection can still be read, because Close leaves the buffer
    // alone.
    dataAvailable_ = false;
    receivedLength_ = 0;
    if (!net::ReceiveModeHasThread(receiveMode_)) return;
    // The receive thread ends when the socket goes: its wake hook is Close.
    if (!receiveThread_.Start([this](const platform::StopToken&) { ReceiveThread(); },
                              [this] { (void)Close(); })) {
        throw std::bad_alloc();
    }
}

void CSocket::RaiseStatus(std::int32_t code) {
    platform::CriticalSectionLock lock(statusLock_);
    // Without a client nothing is recorded either, so the last code and error keep their values.
    if (client_ == nullptr) return;
    if (!IsSocketErrorCode(code)) {
        CMessageServer::RaiseStatus(code);
        return;
    }
    // Winsock keeps this error per thread, so an error code must be raised on the thread whose
    // call failed and before another Winsock call replaces it.
    const std::int32_t error = winsock::WSAGetLastError();
    // A creation failure without a pending Winsock error, for example one raised from a catch
    // block, is dropped.
    if (error == 0 && code == SM_CREATE_ERROR) return;
    // Code and error are compared together. A bind that fails twice running with 10048 is
    // delivered once, while a following failure with 10013 is delivered again.
    if (code == lastCode_.load() && error == lastError_.load()) return;
    lastCode_.store(code);
    lastError_.store(error);
    client_->OnMessage(this, code, error);
}

winsock::UniqueSocket CSocket::Open() {
    winsock::UniqueSocket s(winsock::socket(AF_INET, socketType_, protocol_));
    if (!s) {
        RaiseStatus(SM_CREATE_ERROR);
        return {};
    }
    // Registering comes before the blocking connect, so that CancelOpening has a handle to act on.
    // On false, s closes the new socket on return.
    if (!BeginOpening(s.get())) return {};
    bool connected = false;
    if (winsock::bind(s.get(), reinterpret_cast<const sockaddr*>(&localSocketAddress_),
                      sizeof localSocketAddress_) == winsock::SOCKET_ERROR) {
        RaiseStatus(SM_BIND_ERROR);
    } else if (winsock::connect(s.get(), reinterpret_cast<const sockaddr*>(&remoteSocketAddress_),
                                sizeof remoteSocketAddress_) == winsock::SOCKET_ERROR) {
        RaiseStatus(SM_CONNECT_ERROR);
    } else {
        connected = true;
    }
    // The handle is deregistered before s is closed or given away. CancelOpening, which works
    // under the same lock, thus cannot act on a handle that Open has already closed.
    EndOpening();
    if (connected) return s;
    if (s.reset() == winsock::SOCKET_ERROR) RaiseStatus(SM_CLOSE_ERROR);
    return {};
}

bool CSocket::BeginOpening(SOCKET s) {
    platform::CriticalSectionLock lock(dataLock_);
    // Shutdown clears running_ under this same lock. A registration therefore either comes first
    // and is visible to the cancelling hook, or is refused here.
    if (!running_) return false;
    openingSocket_ = s;
    return true;
}

void CSocket::EndOpening() {
    platform::CriticalSectionLock lock(dataLock_);
    openingSocket_ = INVALID_SOCKET;
}

void CSocket::CancelOpening() {
    {
        // A connect still blocked in Open would hold the connection thread
        // for as long as the system lets it try.
        platform::CriticalSectionLock lock(dataLock_);
        if (const SOCKET opening = openingSocket_.load(); opening != INVALID_SOCKET) {
            winsock::CancelBlockingCalls(opening);
        }
    }
    // Also ends the wait between two attempts, when no connect is pending.
    wakeEvent_.Set();
}

void CSocket::SetTimeouts(SOCKET s, std::uint32_t milliseconds) {
    // Winsock takes these two options as a 32-bit count of milliseconds, with 0 meaning no
    // time-out.
    const char* value = reinterpret_cast<const char*>(&milliseconds);
    winsock::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, value, sizeof milliseconds);
    winsock::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, value, sizeof milliseconds);
}

HRESULT CSocket::Close() {
    platform::CriticalSectionLock lock(dataLock_);
    const SOCKET s = socket_.load();
    // A second Close finds no socket and does nothing, so each installed connection is reported as
    // disconnected once even when the owner and the receive thread both close it.
    if (s == INVALID_SOCKET) return S_OK;
    SetTimeouts(s, net::CloseTimeoutMs.load());
    connectedEvent_.Reset();
    if (winsock::closesocket(s) == winsock::SOCKET_ERROR) RaiseStatus(SM_CLOSE_ERROR);
    // Marked invalid only after closesocket, with the lock held throughout. ReceiveThread takes
    // the same lock after a failed receive and compares handles, which tells it whether its call
    // was cancelled from here.
    socket_ = INVALID_SOCKET;
    RaiseStatus(running_ ? SM_DISCONNECTED_ACTIVE : SM_DISCONNECTED);
    // The wake only restarts the connection thread's wait; it does not make it reopen at once.
    wakeEvent_.Set();
    return S_OK;
}

HRESULT CSocket::Send(const void* data, std::int32_t length) {
    const SOCKET s = socket_.load();
    if (s == INVALID_SOCKET || length <= 0) return E_FAIL;
    try {
        const int result = winsock::send(s, static_cast<const char*>(data), length, 0);
        if (result == winsock::SOCKET_ERROR) {
            int error;
            {
                // Reading the error and raising it form one step under the status lock. The lock
                // is released before Close, which takes the data lock: the order is data lock
                // first, and the reverse could deadlock with a thread in Close.
                platform::CriticalSectionLock lock(statusLock_);
                error = winsock::WSAGetLastError();
                RaiseMessage(SM_SEND_ERROR, error);
            }
            if (IsSendConnectionError(error)) Close();
            return E_FAIL;
        }
        // A partial send is reported to the client, but the caller still gets S_OK and the rest is
        // not sent.
        if (result < length) RaiseStatus(SM_SEND_INCOMPLETE);
        return S_OK;
    } catch (...) {
        // A fault while sending leaves the connection in an unknown state.
        Close();
        return E_FAIL;
    }
}

HRESULT CSocket::Read(void* buffer, std::int64_t* timeStamp, std::int32_t* length) {
    platform::CriticalSectionLock lock(dataLock_);
    // An empty buffer is no error: the caller gets S_OK with length 0 and must check the length,
    // or IsDataAvailable, before using the buffer. The time stamp is left untouched.
    if (!dataAvailable_) {
        if (length != nullptr) *length = 0;
        return S_OK;
    }
    // Time stamp and length are filled in before the checks that can fail. A block of 5000 bytes,
    // over the limit of 4096, yields length 5000 with E_FAIL.
    if (timeStamp != nullptr) *timeStamp = receiveTimeStamp_;
    if (length != nullptr) *length = receivedLength_;
    // A block the caller's buffer cannot hold stays available.
    if (receivedLength_ > net::kReadBufferBytes) return E_FAIL;
    if (buffer == nullptr) return E_POINTER;
    std::memcpy(buffer, receiveBuffer_.get(), static_cast<std::size_t>(receivedLength_));
    dataAvailable_ = false;
    return S_OK;
}

bool CSocket::WaitForConnection(std::uint32_t milliseconds) {
    // Nothing resets stopEvent_, so a wait begun after the shutdown ends at once instead of using
    // up its time.
    return platform::WaitAny(connectedEvent_, stopEvent_, milliseconds) == platform::Woken::First;
}

void CSocket::Shutdown() {
    stopEvent_.Set();
    {
        platform::CriticalSectionLock lock(dataLock_);
        receivedLength_ = 0;
        dataAvailable_ = false;
        // Cleared before Close for two reasons: InstallSocket then refuses a socket that Open
        // still returns, and Close reports SM_DISCONNECTED instead of SM_DISCONNECTED_ACTIVE.
        running_ = false;
    }
    wakeEvent_.Set();
    // A virtual call, so a TCP server closes its listener here as well.
    Close();
    // The stop's wake hook cancels a pending connect; the connection thread
    // joins the receive thread before it ends, so the bound covers both.
    (void)connectionThread_.Stop(2 * net::ShutdownWaitMs.load());
    platform::YieldProcessor();
}

void CSocket::InstallSocket(winsock::UniqueSocket s) {
    platform::CriticalSectionLock lock(dataLock_);
    // Open returned after shutdown began: never install it (s closes it).
    if (!running_) return;
    try {
        // From here on the handle belongs to socket_ and only Close may close it.
        socket_ = s.release();
        SetTimeouts(socket_.load(), settings_.timeoutMs);
        connectedEvent_.Set();
        // Raised before the receive thread starts, so the client hears of the connection before
        // anything that thread reports about it.
        RaiseStatus(SM_CONNECTED);
        StartReceiveThread();
    } catch (...) {
        RaiseStatus(SM_OPEN_ERROR);
    }
}

// Opens only when there is no socket and the last wait ran its full time. With the default waits,
// a failed Open is retried after 500 ms. After a success the wait is 5000 ms; a Close in the
// middle of it wakes the loop, lastWaitTimedOut becomes false, and another full 5000 ms pass
// before the next Open. This keeps a connection that drops at once from being reopened in a tight
// loop.
void CSocket::ConnectionThread(const platform::StopToken& stop) {
    bool lastWaitTimedOut = true;
    std::uint32_t waitMs = net::RetryWaitMs.load();
    while (running_ && !stop.StopRequested()) {
        try {
            // Reset before socket_ is looked at: a Close that comes later sets the event again and
            // ends the wait below, so its wake is not lost.
            wakeEvent_.Reset();
            if (socket_.load() == INVALID_SOCKET && lastWaitTimedOut) {
                waitMs = net::RetryWaitMs.load();
                // A receive thread of the previous connection must have ended.
                receiveThread_.Join();
                winsock::UniqueSocket s;
                if (socket_.load() == INVALID_SOCKET) s = Open();
                if (s) {
                    waitMs = net::ConnectedWaitMs.load();
                    InstallSocket(std::move(s));
                }
            }
        } catch (...) {
            // Nothing may end the loop but the stop.
        }
        // The stop also ends the wait: it may come just before the reset above.
        lastWaitTimedOut =
            platform::WaitAny(stop.StopEvent(), wakeEvent_, waitMs) == platform::Woken::Timeout;
    }
    // The receive thread is this thread's to join; the stop closed its socket.
    (void)receiveThread_.Stop(INFINITE);
}

// The address is in host byte order, highest byte first: 0x0A000005 prints as 10.0.0.5. A socket
// that is not a datagram socket is labelled TCP.
std::string CSocket::PeerText() const {
    const std::uint32_t address = remoteAddress_;
    return driver::FormatLine("%s socket %u.%u.%u.%u:%u", socketType_ == SOCK_DGRAM ? "UDP" : "TCP",
                              (address >> 24) & 0xFFu, (address >> 16) & 0xFFu, (address >> 8) & 0xFFu,
                              address & 0xFFu, static_cast<unsigned>(remotePort_));
}

void CSocket::TraceReplacedBlock(std::int32_t length, std::int32_t previousLength, std::int64_t replaced,
                                 std::int64_t heldBack) {
    // The bracket opened in this text stays open so that the held-back count can be added; the
    // last line closes it.
    std::string line = PeerText() + driver::FormatLine(
        ": a block of %d bytes came before the one of %d bytes was read and replaced it (%lld replaced so far",
        static_cast<int>(length), static_cast<int>(previousLength), static_cast<long long>(replaced));
    if (heldBack > 0) line += driver::FormatLine(", %lld of them without a line", static_cast<long long>(heldBack));
    driver::TraceWarning(line + ")");
}

void CSocket::ReceiveThread() {
    bool keepGoing = true;
    int lastError = 0;
    try {
        // Blocks are received into a private buffer so that recv can block without the data lock,
        // which Read and Close need. The lock is then held only for the copy.
        std::unique_ptr<char[]> local(new char[static_cast<std::size_t>(bufferSize_) + 1]());
        // Starts true because InstallSocket has already raised SM_CONNECTED. It turns false when a
        // datagram socket times out, and the next block raises SM_CONNECTED again.
        bool reported = true;
        int lastResult = 1;
        const bool datagram = socketType_ == SOCK_DGRAM;
        // Replaced blocks traced in the current second, and those held back.
        auto traceSecond = std::chrono::steady_clock::now();
        int tracedThisSecond = 0;
        std::int64_t heldBack = 0;
        std::int32_t lastLength = 0;
        try {
            SOCKET s;
            while (lastResult > 0 && keepGoing && (s = socket_.load()) != INVALID_SOCKET) {
                int result = winsock::recv(s, local.get(), bufferSize_, 0);
                if (result > static_cast<int>(bufferSize_)) {
                    RaiseStatus(SM_BUFFER_TOO_SMALL);
                    result = bufferSize_;
                }
                if (result > 0) {
                    if (!reported) {
                        RaiseStatus(SM_CONNECTED);
                        reported = true;
                    }
                    // Stored blocks have at least one byte, so -1 cannot be mistaken for the
                    // length of a replaced block.
                    std::int32_t replacedLength = -1;  // the length of a block replaced unread
                    std::int64_t replaced = 0;
                    try {
                        platform::CriticalSectionLock lock(dataLock_);
                        if (dataAvailable_) {
                            replacedLength = receivedLength_;
                            replaced = replacedBlocks_.fetch_add(1) + 1;
                        }
                        receiveTimeStamp_ = settings_.clock();
                        std::memcpy(receiveBuffer_.get(), local.get(), static_cast<std::size_t>(result));
                        receivedLength_ = result;
                        dataAvailable_ = true;
                    } catch (...) {
                        // The clock comes from the owner and may throw. The loop then ends and the
                        // connection is reported lost and closed below.
                        keepGoing = false;
                    }
                    if (replacedLength >= 0) {
                        const auto now = std::chrono::steady_clock::now();
                        // A new window starts with the first replaced block at least one second
                        // after the last window began. If 25 blocks are replaced within one
                        // window, 10 get a line and 15 are held back; the next line mentions those
                        // 15 and the count restarts.
                        if (now - traceSecond >= std::chrono::seconds(1)) {
                            traceSecond = now;
                            tracedThisSecond = 0;
                        }
                        if (tracedThisSecond < kReplacedTracesPerSecond) {
                            ++tracedThisSecond;
                            TraceReplacedBlock(result, replacedLength, replaced, heldBack);
                            heldBack = 0;
                        } else {
                            ++heldBack;
                            lastLength = result;
                        }
                    }
                } else if (result == 0) {
                    // The peer ended the stream in order. As lastError is not one of the quiet
                    // errors, SM_CONNECTION_LOST follows after the loop, and then the message from
                    // Close.
                    RaiseStatus(SM_REMOTE_CLOSED);
                    keepGoing = false;
                } else {
                    {
                        // Released again before the data lock is taken below, since the status
                        // lock must not be held while waiting for the data lock.
                        platform::CriticalSectionLock lock(statusLock_);
                        lastError = winsock::WSAGetLastError();
                    }
                    {
                        // Close holds the data lock from closesocket until the
                        // socket is marked invalid. If it took the socket away
                        // under the call, the receive was cancelled, not failed.
                        platform::CriticalSectionLock lock(dataLock_);
                        if (socket_.load() != s) lastError = winsock::WSAEINTR;
                    }
                    platform::CriticalSectionLock lock(statusLock_);
                    if (datagram && lastError == winsock::WSAETIMEDOUT) {
                        // Silence does not end a datagram socket. The first time-out raises
                        // SM_CONNECTION_LOST and then SM_RECEIVE_ERROR; further ones repeat the
                        // same code and error, which RaiseMessage suppresses unless another
                        // message came between.
                        if (reported) {
                            RaiseStatus(SM_CONNECTION_LOST);
                            reported = false;
                        }
                        // Replaces the negative result, so that the loop condition lets the next
                        // recv run.
                        result = 1;
                        RaiseMessage(SM_RECEIVE_ERROR, lastError);
                    } else if (EndsQuietly(lastError)) {
                        keepGoing = false;
                    } else if (IsReceiveConnectionError(lastError) || lastError == winsock::WSAETIMEDOUT) {
                        keepGoing = false;
                        RaiseMessage(SM_RECEIVE_ERROR, lastError);
                    } else {
                        // The result stays negative, so the loop ends all the same.
                        RaiseMessage(SM_RECEIVE_ERROR, lastError);
                    }
                }
                lastResult = result;
            }
        } catch (...) {
            keepGoing = false;
        }
        // Blocks held back in the last window have no later line to carry their count, so it is
        // written here.
        if (heldBack > 0) {
            driver::TraceWarning(PeerText() + driver::FormatLine(
                ": %lld more blocks replaced unread before the connection ended, without a line (the last of %d "
                "bytes; %lld replaced so far)",
                static_cast<long long>(heldBack), static_cast<int>(lastLength),
                static_cast<long long>(replacedBlocks_.load())));
        }
        // A receive cancelled by a local Close stays silent here, because Close reports the
        // disconnection itself.
        if (!keepGoing && !EndsQuietly(lastError)) RaiseStatus(SM_CONNECTION_LOST);
        // This cannot hit a newer connection: the connection thread joins this thread before it
        // opens another socket.
        Close();
    } catch (...) {
        RaiseStatus(SM_INPUT_ERROR);
    }
}
