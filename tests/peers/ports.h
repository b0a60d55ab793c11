#pragma once

#include <cstdint>
#include <vector>

namespace peers {

// A port on 127.0.0.1 that was free a moment ago: bound to port 0 and
// released. Another process may take it before the caller does, so callers
// that bind it through a peer retry with a fresh one when the bind fails.
// Throws PeerError when no socket can be bound at all.
std::uint16_t FreeTcpPort();
std::uint16_t FreeUdpPort();

// True when a socket listens on 127.0.0.1:`port` or on any address at that
// port (read from /proc/net/tcp; a check that does not take the connection a
// one-client listener would serve).
bool TcpListening(std::uint16_t port);

// True when process `pid` itself holds the socket listening on `port` (so a
// stranger that took the port first does not count).
bool TcpListeningBy(int pid, std::uint16_t port);

}  // namespace peers
