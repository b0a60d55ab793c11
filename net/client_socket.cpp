/*
 * Passes a client's connection details up to the socket base; the TCP and UDP classes each fix the
 * protocol number, and UDP adds a short form with defaults. The settings are taken by value and
 * moved at each level, which spares a copy on the way up.
 */
#include "net/client_socket.h"

#include <utility>

CClientSocket::CClientSocket(CMessageClient* client, std::uint16_t localPort,
                             std::uint32_t remoteAddress, std::uint16_t remotePort,
                             std::int32_t protocol, std::uint16_t bufferSize,
                             std::int32_t receiveMode, net::SocketSettings settings)
    : CSocket(client, localPort, remoteAddress, remotePort, protocol, bufferSize, receiveMode,
              std::move(settings)) {}

CTCPClient::CTCPClient(CMessageClient* client, std::uint16_t localPort, std::uint32_t remoteAddress,
                       std::uint16_t remotePort, std::uint16_t bufferSize, std::int32_t receiveMode,
                       net::SocketSettings settings)
    : CClientSocket(client, localPort, remoteAddress, remotePort, IPPROTO_TCP, bufferSize,
                    receiveMode, std::move(settings)) {}

CUDPClient::CUDPClient(CMessageClient* client, std::uint16_t localPort, std::uint32_t remoteAddress,
                       std::uint16_t remotePort, std::uint16_t bufferSize, std::int32_t receiveMode,
                       net::SocketSettings settings)
    : CClientSocket(client, localPort, remoteAddress, remotePort, IPPROTO_UDP, bufferSize,
                    receiveMode, std::move(settings)) {}

// Delegates to the long form with local port 0, which lets the system pick a free port. The remote
// address comes second here, where the long form expects the local port.
CUDPClient::CUDPClient(CMessageClient* client, std::uint32_t remoteAddress, std::uint16_t remotePort,
                       net::SocketSettings settings)
    : CUDPClient(client, 0, remoteAddress, remotePort, kDefaultBufferSize, kDefaultReceiveMode,
                 std::move(settings)) {}
