#pragma once

// Clients: sockets that connect to a fixed remote address. Each opens its
// socket with the socket base's Open (socket, bind to the local port,
// connect) and starts connecting as soon as it exists.

#include <cstdint>

#include "net/socket.h"

class CClientSocket : public CSocket {
public:
    CClientSocket(CMessageClient* client, std::uint16_t localPort, std::uint32_t remoteAddress,
                  std::uint16_t remotePort, std::int32_t protocol, std::uint16_t bufferSize,
                  std::int32_t receiveMode);
    ~CClientSocket() override;

protected:
    CClientSocket(DeferredStart, CMessageClient* client, std::uint16_t localPort,
                  std::uint32_t remoteAddress, std::uint16_t remotePort, std::int32_t protocol,
                  std::uint16_t bufferSize, std::int32_t receiveMode);
};

class CTCPClient final : public CClientSocket {
public:
    CTCPClient(CMessageClient* client, std::uint16_t localPort, std::uint32_t remoteAddress,
               std::uint16_t remotePort, std::uint16_t bufferSize, std::int32_t receiveMode);
    ~CTCPClient() override;
};

class CUDPClient final : public CClientSocket {
public:
    static constexpr std::uint16_t kDefaultBufferSize = 1400;
    static constexpr std::int32_t kDefaultReceiveMode = 3;

    CUDPClient(CMessageClient* client, std::uint16_t localPort, std::uint32_t remoteAddress,
               std::uint16_t remotePort, std::uint16_t bufferSize, std::int32_t receiveMode);
    // Any local port, buffer size 1400, receive mode 3.
    CUDPClient(CMessageClient* client, std::uint32_t remoteAddress, std::uint16_t remotePort);
    ~CUDPClient() override;
};
