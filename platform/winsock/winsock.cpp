#include "platform/winsock/winsock.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/unique_fd.h"

namespace winsock {
namespace {

thread_local int tlsLastError = 0;

std::atomic<int> startupFailure{0};
std::atomic<int> cleanupFailure{0};
std::mutex startupMutex;
int startupCount = 0;  // guarded by startupMutex

// One open socket. The descriptor is closed with the last reference, that is
// when closesocket has removed the handle and every call using it returned.
struct Entry {
    Entry(platform::UniqueFd descriptor, int socketType) : owner(std::move(descriptor)), type(socketType) {}

    const platform::UniqueFd owner;
    const int fd = owner.get();
    const int type;                  // SOCK_STREAM, SOCK_DGRAM, SOCK_RAW
    std::atomic<bool> sendShut{false};
    // Counts closesocket and CancelBlockingCalls; a call that sees it change
    // while it ran was cancelled.
    std::atomic<unsigned> cancellations{0};
};

// A socket lent to one call, with the cancellation count it started with.
struct Lent {
    std::shared_ptr<Entry> entry;
    unsigned cancellations = 0;
    explicit operator bool() const { return entry != nullptr; }
    [[nodiscard]] bool Cancelled() const { return entry->cancellations.load() != cancellations; }
};

// Handles are never reused, also across a release of the table.
std::atomic<SOCKET> nextHandle{0x100};

class HandleTable {
public:
    SOCKET Add(platform::UniqueFd fd, int type) {
        std::lock_guard lock(mutex_);
        const SOCKET handle = nextHandle.fetch_add(1);
        entries_.emplace(handle, std::make_shared<Entry>(std::move(fd), type));
        return handle;
    }

    // The count is read under the table lock, so a closesocket that removes
    // the handle after this look-up is always seen as a cancellation.
    Lent Lend(SOCKET handle) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(handle);
        if (it == entries_.end()) return {};
        return Lent{it->second, it->second->cancellations.load()};
    }

    std::shared_ptr<Entry> Remove(SOCKET handle) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(handle);
        if (it == entries_.end()) return nullptr;
        std::shared_ptr<Entry> entry = std::move(it->second);
        entries_.erase(it);
        entry->cancellations.fetch_add(1);
        return entry;
    }

    bool Cancel(SOCKET handle) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(handle);
        if (it == entries_.end()) return false;
        it->second->cancellations.fetch_add(1);
        ::shutdown(it->second->fd, SHUT_RDWR);
        return true;
    }

    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    std::mutex mutex_;
    std::unordered_map<SOCKET, std::shared_ptr<Entry>> entries_;
};

// Made at the first socket call. Never destroyed with the process's static
// objects: a socket thread of an object the host did not free before the
// process ends may still look a handle up while the exit handlers run. Freed
// only by ReleaseSocketTable, once no socket is open.
std::atomic<HandleTable*> table{nullptr};

HandleTable& Table() {
    HandleTable* current = table.load();
    if (current != nullptr) return *current;
    auto made = std::make_unique<HandleTable>();
    // Two threads may make one at once: the first stored is the one used.
    if (table.compare_exchange_strong(current, made.get())) return *made.release();
    return *current;
}

enum class Call { Other, Connect, Receive, Send };

int ToWinsockError(int error, Call call) {
    switch (error) {
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case EHOSTUNREACH:
    case EHOSTDOWN: return WSAEHOSTUNREACH;
    case ECONNREFUSED:
        // Winsock reports an ICMP "port unreachable" on a connected datagram
        // socket as a reset; only connect says "refused".
        return call == Call::Connect ? WSAECONNREFUSED : WSAECONNRESET;
    default:
        break;
    }
    // EAGAIN is EWOULDBLOCK; on our blocking sockets it only means that the
    // send or receive time-out ran out.
    if (error == EAGAIN || error == EWOULDBLOCK) return WSAETIMEDOUT;
    return WSAEINVAL;
}

// An IPv4 address whose host part is 0.0.0.0, whatever the port.
bool IsAllZeroIPv4(const sockaddr* name, int nameLength) {
    if (nameLength < static_cast<int>(sizeof(sockaddr_in)) || name->sa_family != AF_INET) return false;
    sockaddr_in address{};
    std::memcpy(&address, name, sizeof address);
    return address.sin_addr.s_addr == htonl(INADDR_ANY);
}

int Fail(int error) {
    tlsLastError = error;
    return SOCKET_ERROR;
}

int FailErrno(Call call) { return Fail(ToWinsockError(errno, call)); }

// Winsock's connect of a datagram socket to the all-zero address: the socket
// is unconnected afterwards and keeps its local address. Linux dissolves the
// association with AF_UNSPEC but also gives back a port the system chose
// (bind with port 0, or none), so such a port is bound again.
int Disconnect(int fd) {
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        return FailErrno(Call::Other);
    }
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    if (::connect(fd, &unspecified, sizeof unspecified) != 0) return FailErrno(Call::Connect);
    sockaddr_in after{};
    socklen_t afterLength = sizeof after;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&after), &afterLength) != 0) {
        return FailErrno(Call::Other);
    }
    // The address left now is the one bound (the connection's source address
    // went with the association); only the port has to come back.
    if (local.sin_port != 0 && after.sin_port == 0) {
        after.sin_port = local.sin_port;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&after), afterLength) != 0) {
            return FailErrno(Call::Other);
        }
    }
    return 0;
}

}  // namespace

int WSAStartup(WORD versionRequested, WSADATA* data) {
    if (const int failure = startupFailure.load(); failure != 0) return failure;
    const unsigned major = versionRequested & 0xFFu;
    const unsigned minor = (versionRequested >> 8) & 0xFFu;
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    if (data == nullptr) return WSAEFAULT;
    const WORD granted = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : versionRequested;
    *data = WSADATA{};
    data->wVersion = granted;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strncpy(data->szDescription, "WinSock 2.0 over BSD sockets", sizeof data->szDescription - 1);
    std::strncpy(data->szSystemStatus, "Running", sizeof data->szSystemStatus - 1);
    std::lock_guard lock(startupMutex);
    ++startupCount;
    return 0;
}

int WSACleanup() {
    if (const int failure = cleanupFailure.load(); failure != 0) return Fail(failure);
    std::lock_guard lock(startupMutex);
    if (startupCount == 0) return Fail(WSANOTINITIALISED);
    --startupCount;
    return 0;
}

int WSAGetLastError() { return tlsLastError; }

void WSASetLastError(int error) { tlsLastError = error; }

SOCKET socket(int af, int type, int protocol) {
    platform::UniqueFd fd(::socket(af, type | SOCK_CLOEXEC, protocol));
    if (!fd) {
        FailErrno(Call::Other);
        return INVALID_SOCKET;
    }
    return Table().Add(std::move(fd), type);
}

int bind(SOCKET s, const sockaddr* name, int nameLength) {
    Lent lent = Table().Lend(s);
    if (!lent) return Fail(WSAENOTSOCK);
    if (name == nullptr || nameLength < 0) return Fail(WSAEFAULT);
    if (lent.entry->type == SOCK_STREAM) {
        const int on = 1;
        ::setsockopt(lent.entry->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (::bind(lent.entry->fd, name, static_cast<socklen_t>(nameLength)) != 0) {
        return FailErrno(Call::Other);
    }
    return 0;
}

int connect(SOCKET s, const sockaddr* name, int nameLength) {
    Lent lent = Table().Lend(s);
    if (!lent) return Fail(WSAENOTSOCK);
    if (name == nullptr || nameLength < 0) return Fail(WSAEFAULT);
    if (lent.entry->type == SOCK_DGRAM && IsAllZeroIPv4(name, nameLength)) {
        return Disconnect(lent.entry->fd);
    }
    const int result = ::connect(lent.entry->fd, name, static_cast<socklen_t>(nameLength));
    if (lent.Cancelled()) return Fail(WSAEINTR);
    if (result != 0) return FailErrno(Call::Connect);
    return 0;
}

int listen(SOCKET s, int backlog) {
    Lent lent = Table().Lend(s);
    if (!lent) return Fail(WSAENOTSOCK);
    if (::listen(lent.entry->fd, backlog) != 0) return FailErrno(Call::Other);
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* addressLength) {
    Lent lent = Table().Lend(s);
    if (!lent) {
        Fail(WSAENOTSOCK);
        return INVALID_SOCKET;
    }
    socklen_t length = addressLength != nullptr ? static_cast<socklen_t>(*addressLength) : 0;
    platform::UniqueFd fd;
    do {
        fd.reset(::accept4(lent.entry->fd, address, address != nullptr ? &length : nullptr, SOCK_CLOEXEC));
    } while (!fd && errno == EINTR && !lent.Cancelled());
    if (lent.Cancelled()) {
        Fail(WSAEINTR);
        return INVALID_SOCKET;
    }
    if (!fd) {
        FailErrno(Call::Other);
        return INVALID_SOCKET;
    }
    if (addressLength != nullptr && address != nullptr) *addressLength = static_cast<int>(length);
    return Table().Add(std::move(fd), SOCK_STREAM);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
    Lent lent = Table().Lend(s);
    if (!lent) return Fail(WSAENOTSOCK);
    if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
    if (from != nullptr && (fromLength == nullptr || *fromLength < 0)) return Fail(WSAEFAULT);
    const bool datagram = lent.entry->type != SOCK_STREAM;
    // MSG_TRUNC makes a datagram socket return the datagram's real length.
    const int systemFlags = (flags & (MSG_OOB | MSG_PEEK)) | (datagram ? MSG_TRUNC : 0);
    socklen_t addressLength = from != nullptr ? static_cast<socklen_t>(*fromLength) : 0;
    ssize_t result;
    do {
        result = ::recvfrom(lent.entry->fd, buffer, static_cast<std::size_t>(length), systemFlags,
                            from, from != nullptr ? &addressLength : nullptr);
    } while (result < 0 && errno == EINTR && !lent.Cancelled());
    if (result <= 0 && lent.Cancelled()) return Fail(WSAEINTR);
    if (result < 0) return FailErrno(Call::Receive);
    if (from != nullptr) *fromLength = static_cast<int>(addressLength);
    if (datagram && result > length) return Fail(WSAEMSGSIZE);
    return static_cast<int>(result);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    return recvfrom(s, buffer, length, flags, nullptr, nullptr);
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength) {
    Lent lent = Table().Lend(s);
    if (!lent) return Fail(WSAENOTSOCK);
    if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
    if (to != nullptr && toLength < 0) return Fail(WSAEFAULT);
    ssize_t result;
    do {
        result = ::sendto(lent.entry->fd, buffer, static_cast<std::size_t>(length),
                          (flags & MSG_OOB) | MSG_NOSIGNAL, to,
                          to != nullptr ? static_cast<socklen_t>(toLength) : 0);
    } while (result < 0 && errno == EINTR && !lent.Cancelled());
    if (result < 0 && lent.Cancelled()) return Fail(WSAEINTR);
    if (result < 0) {
        // EPIPE: our own shutdown of the sending side, or a peer that reset.
        if (errno == EPIPE) return Fail(lent.entry->sendShut ? WSAESHUTDOWN : WSAECONNRESET);
        return FailErrno(Call::Send);
    }
    return static_cast<int>(result);
}

int send(SOCKET s, const char* buffer, int length, int flags) {
    return sendto(s, buffer, length, flags, nullptr, 0);
}

int setsockopt(SOCKET s, int level, int optionName, const char* optionValue, int optionLength) {
    Lent lent = Table().Lend(s);
    if (!lent) return Fail(WSAENOTSOCK);
    if (optionValue == nullptr || optionLength < 0) return Fail(WSAEFAULT);
    if (level == SOL_SOCKET && (optionName == SO_RCVTIMEO || optionName == SO_SNDTIMEO)) {
        if (optionLength < static_cast<int>(sizeof(std::uint32_t))) return Fail(WSAEFAULT);
        std::uint32_t milliseconds = 0;
        std::memcpy(&milliseconds, optionValue, sizeof milliseconds);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(milliseconds / 1000u);
        tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000u) * 1000u);
        if (::setsockopt(lent.entry->fd, level, optionName, &tv, sizeof tv) != 0) {
            return FailErrno(Call::Other);
        }
        return 0;
    }
    if (::setsockopt(lent.entry->fd, level, optionName, optionValue,
                     static_cast<socklen_t>(optionLength)) != 0) {
        return FailErrno(Call::Other);
    }
    return 0;
}

int getsockname(SOCKET s, sockaddr* name, int* nameLength) {
    Lent lent = Table().Lend(s);
    if (!lent) return Fail(WSAENOTSOCK);
    if (name == nullptr || nameLength == nullptr || *nameLength < 0) return Fail(WSAEFAULT);
    socklen_t length = static_cast<socklen_t>(*nameLength);
    if (::getsockname(lent.entry->fd, name, &length) != 0) return FailErrno(Call::Other);
    *nameLength = static_cast<int>(length);
    return 0;
}

int shutdown(SOCKET s, int how) {
    Lent lent = Table().Lend(s);
    if (!lent) return Fail(WSAENOTSOCK);
    int systemHow;
    switch (how) {
    case SD_RECEIVE: systemHow = SHUT_RD; break;
    case SD_SEND: systemHow = SHUT_WR; break;
    case SD_BOTH: systemHow = SHUT_RDWR; break;
    default: return Fail(WSAEINVAL);
    }
    if (::shutdown(lent.entry->fd, systemHow) != 0) return FailErrno(Call::Other);
    if (how != SD_RECEIVE) lent.entry->sendShut = true;
    return 0;
}

int closesocket(SOCKET s) {
    std::shared_ptr<Entry> entry = Table().Remove(s);
    if (!entry) return Fail(WSAENOTSOCK);
    // Wakes every call still blocked on it; the descriptor goes with the last
    // reference, after those calls have returned.
    ::shutdown(entry->fd, SHUT_RDWR);
    return 0;
}

int CancelBlockingCalls(SOCKET s) {
    if (!Table().Cancel(s)) return Fail(WSAENOTSOCK);
    return 0;
}

std::size_t OpenSocketCount() { return Table().Count(); }

bool ReleaseSocketTable() {
    HandleTable* current = table.load();
    if (current == nullptr) return true;
    if (current->Count() != 0 || !table.compare_exchange_strong(current, nullptr)) return false;
    delete current;
    return true;
}

void SetStartupFailureForTesting(int error) { startupFailure.store(error); }

void SetCleanupFailureForTesting(int error) { cleanupFailure.store(error); }

int StartupCountForTesting() {
    std::lock_guard lock(startupMutex);
    return startupCount;
}

}  // namespace winsock
