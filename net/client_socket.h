#pragma once

// Clients: sockets that connect to a fixed remote address. Each opens its
// socket with the socket base's Open (socket, bind to the local port,
// connect) and starts connecting as soon as it exists. Made only as
// platform::Finished<T> (net::MakeSocket), like every socket class.

#include <cstdint>

#include "net/socket.h"

class CClientSocket : public CSocket {
protected:
    CClientSocket(CMessageClient* client, std::uint16_t localPort, std::uint32_t remoteAddress,
                  std::uint16_t remotePort, std::int32_t protocol, std::uint16_t bufferSize,
                  std::int32_t receiveMode, net::SocketSettings settings = {});
};

class CTCPClient : public CClientSocket {
protected:
    CTCPClient(CMessageClient* client, std::uint16_t localPort, std::uint32_t remoteAddress,
               std::uint16_t remotePort, std::uint16_t bufferSize, std::int32_t receiveMode,
               net::SocketSettings settings = {});
};

class CUDPClient : public CClientSocket {
public:
    static constexpr std::uint16_t kDefaultBufferSize = 1400;
    static constexpr std::int32_t kDefaultReceiveMode = 3;

protected:
    CUDPClient(CMessageClient* client, std::uint16_t localPort, std::uint32_t remoteAddress,
               std::uint16_t remotePort, std::uint16_t bufferSize, std::int32_t receiveMode,
               net::SocketSettings settings = {});
    // Any local port, buffer size 1400, receive mode 3.
    CUDPClient(CMessageClient* client, std::uint32_t remoteAddress, std::uint16_t remotePort,
               net::SocketSettings settings = {});
};
