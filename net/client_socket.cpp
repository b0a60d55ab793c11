#include "net/client_socket.h"

CClientSocket::CClientSocket(CMessageClient* client, std::uint16_t localPort,
                             std::uint32_t remoteAddress, std::uint16_t remotePort,
                             std::int32_t protocol, std::uint16_t bufferSize,
                             std::int32_t receiveMode)
    : CSocket(DeferredStart{}, client, localPort, remoteAddress, remotePort, protocol, bufferSize,
              receiveMode) {
    StartConnectionThread();
}

CClientSocket::CClientSocket(DeferredStart, CMessageClient* client, std::uint16_t localPort,
                             std::uint32_t remoteAddress, std::uint16_t remotePort,
                             std::int32_t protocol, std::uint16_t bufferSize,
                             std::int32_t receiveMode)
    : CSocket(DeferredStart{}, client, localPort, remoteAddress, remotePort, protocol, bufferSize,
              receiveMode) {}

CClientSocket::~CClientSocket() { Teardown(); }

CTCPClient::CTCPClient(CMessageClient* client, std::uint16_t localPort, std::uint32_t remoteAddress,
                       std::uint16_t remotePort, std::uint16_t bufferSize, std::int32_t receiveMode)
    : CClientSocket(DeferredStart{}, client, localPort, remoteAddress, remotePort, IPPROTO_TCP,
                    bufferSize, receiveMode) {
    StartConnectionThread();
}

CTCPClient::~CTCPClient() { Teardown(); }

CUDPClient::CUDPClient(CMessageClient* client, std::uint16_t localPort, std::uint32_t remoteAddress,
                       std::uint16_t remotePort, std::uint16_t bufferSize, std::int32_t receiveMode)
    : CClientSocket(DeferredStart{}, client, localPort, remoteAddress, remotePort, IPPROTO_UDP,
                    bufferSize, receiveMode) {
    StartConnectionThread();
}

CUDPClient::CUDPClient(CMessageClient* client, std::uint32_t remoteAddress, std::uint16_t remotePort)
    : CUDPClient(client, 0, remoteAddress, remotePort, kDefaultBufferSize, kDefaultReceiveMode) {}

CUDPClient::~CUDPClient() { Teardown(); }
