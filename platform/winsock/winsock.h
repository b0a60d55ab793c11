#pragma once

// Winsock 2 calls over BSD sockets.
//
// The socket library is written against Winsock: calls return SOCKET_ERROR
// (or INVALID_SOCKET) and leave a Winsock error number in a per-thread last
// error that WSAGetLastError reads. This layer gives the same contract on
// Linux and bridges the places where the two differ:
//
// - A SOCKET is a handle of this layer, not a file descriptor, and handles
//   are never reused. closesocket first shuts the connection down, which wakes
//   every thread blocked in recv, send, connect or accept on it (a plain close
//   does not on Linux); those calls fail with WSAEINTR, as a blocking call
//   cancelled by closesocket does under Winsock. The descriptor itself is
//   closed when the last call still using it has returned, so a racing call
//   never lands on a descriptor that another socket got meanwhile.
// - recv on a datagram socket reports a datagram longer than the buffer as
//   WSAEMSGSIZE (10040) instead of truncating it silently.
// - send never raises SIGPIPE.
// - SO_RCVTIMEO and SO_SNDTIMEO take a 32-bit time-out in milliseconds
//   (0: none); a call that times out fails with WSAETIMEDOUT (10060).
// - A refused datagram on a connected UDP socket is WSAECONNRESET (10054).
// - connect of a datagram socket to the all-zero address (0.0.0.0) leaves it
//   unconnected, dissolving any earlier association, as under Winsock;
//   Linux would take 0.0.0.0 as the local host and then drop datagrams from
//   every other sender.
// - bind on a stream socket sets SO_REUSEADDR first: as under Winsock, a port
//   whose old connections linger in TIME_WAIT can be bound again at once,
//   while a port another socket listens on stays refused (WSAEADDRINUSE).
//
// Start-up and clean-up: WSAStartup counts its calls and WSACleanup undoes
// one; WSACleanup without a matching start-up fails with WSANOTINITIALISED.
// Socket calls themselves do not check the count: the host process this
// library is loaded into has its sockets working already, so a socket made
// before the driver's own start-up works as well.
//
// Addresses, families, socket types, levels, options and byte-order helpers
// are those of the system headers included here (sockaddr_in, AF_INET,
// SOCK_STREAM, SOL_SOCKET, SO_RCVTIMEO, htons ...). All calls may be made from any thread.

#include <arpa/inet.h>  // htons, htonl, ntohs, ntohl
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace winsock {

using SOCKET = std::uintptr_t;
using WORD = std::uint16_t;

inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

// shutdown directions.
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// The listen backlog meaning "as many as the system allows".
inline constexpr int kListenBacklogMax = 0x7FFFFFFF;

// Winsock error numbers.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;

struct WSADATA {
    WORD wVersion = 0;
    WORD wHighVersion = 0;
    char szDescription[257] = {};
    char szSystemStatus[129] = {};
};

[[nodiscard]] constexpr WORD MAKEWORD(std::uint8_t low, std::uint8_t high) {
    return static_cast<WORD>(low | (high << 8));
}

// Process-wide start-up: 0, or a Winsock error number (the last error is not
// set, as under Winsock). Versions below 1.1 are refused (WSAVERNOTSUPPORTED);
// the version granted is at most 2.2.
int WSAStartup(WORD versionRequested, WSADATA* data);
// Undoes one start-up: 0, or SOCKET_ERROR with the last error set.
int WSACleanup();

// The calling thread's last error.
int WSAGetLastError();
void WSASetLastError(int error);

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int nameLength);
int connect(SOCKET s, const sockaddr* name, int nameLength);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* address, int* addressLength);
int recv(SOCKET s, char* buffer, int length, int flags);
int send(SOCKET s, const char* buffer, int length, int flags);
int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength);
int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength);
int setsockopt(SOCKET s, int level, int optionName, const char* optionValue, int optionLength);
int getsockname(SOCKET s, sockaddr* name, int* nameLength);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);

// Ends every call blocked on the socket now (they fail with WSAEINTR)
// without closing it; the owner still calls closesocket. Used to wake a
// thread blocked in connect when the object that owns it shuts down.
int CancelBlockingCalls(SOCKET s);

// Owns one socket and closes it with closesocket when it goes. Not copyable;
// moving hands the socket over.
class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(SOCKET s) : s_(s) {}
    ~UniqueSocket() { (void)reset(); }
    UniqueSocket(UniqueSocket&& other) noexcept : s_(other.release()) {}
    UniqueSocket& operator=(UniqueSocket&& other) noexcept {
        if (this != &other) (void)reset(other.release());
        return *this;
    }
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;

    [[nodiscard]] SOCKET get() const { return s_; }
    explicit operator bool() const { return s_ != INVALID_SOCKET; }
    // Gives the socket up without closing it.
    [[nodiscard]] SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }
    // Closes the owned socket, if any, and owns s instead. Returns what
    // closesocket returned (0 when there was nothing to close), so a caller
    // that reports a failed close can.
    int reset(SOCKET s = INVALID_SOCKET) {
        const SOCKET old = std::exchange(s_, s);
        return old != INVALID_SOCKET ? closesocket(old) : 0;
    }

private:
    SOCKET s_ = INVALID_SOCKET;
};

// Number of sockets open in the process (made and not yet closed).
std::size_t OpenSocketCount();

// Frees the process's table of sockets when no socket is open, so that a
// library being unloaded leaves no memory behind; the next socket call makes
// the table anew (handles are still never reused). True when the table is
// gone. Only while no other thread makes socket calls.
bool ReleaseSocketTable();

// Test hooks: while set to a non-zero Winsock error number, WSAStartup
// returns that error, or WSACleanup fails with it; 0 restores the normal
// behaviour. Neither changes the start-up count.
void SetStartupFailureForTesting(int error);
void SetCleanupFailureForTesting(int error);
// Current start-up count (calls to WSAStartup not yet undone).
int StartupCountForTesting();

}  // namespace winsock
