#pragma once

// Servers: sockets that bind a local port and take what comes.
//
// CUDPServer opens like a client whose remote address is 0.0.0.0, port 0.
// CTCPServer serves one peer at a time: its Open listens on the local port,
// blocks in accept until a peer connects, closes the listener and returns the
// accepted socket; while a peer is connected nobody listens. Close and
// CloseListener, from any thread, close the listening socket, which ends a
// pending accept (reported as SM_ACCEPT_ERROR only while the server runs).

#include <atomic>
#include <cstdint>

#include "net/socket.h"

class CServerSocket : public CSocket {
public:
    CServerSocket(CMessageClient* client, std::uint16_t localPort, std::int32_t protocol,
                  std::uint16_t bufferSize, std::int32_t receiveMode);
    ~CServerSocket() override;

protected:
    CServerSocket(DeferredStart, CMessageClient* client, std::uint16_t localPort,
                  std::int32_t protocol, std::uint16_t bufferSize, std::int32_t receiveMode);
};

class CUDPServer final : public CServerSocket {
public:
    CUDPServer(CMessageClient* client, std::uint16_t localPort, std::uint16_t bufferSize,
               std::int32_t receiveMode);
    ~CUDPServer() override;
};

class CTCPServer final : public CServerSocket {
public:
    CTCPServer(CMessageClient* client, std::uint16_t localPort, std::uint16_t bufferSize,
               std::int32_t receiveMode);
    ~CTCPServer() override;

    SOCKET Open() override;   // connection thread
    HRESULT Close() override;  // any thread
    // Closes the listening socket, if any. Any thread.
    virtual void CloseListener();

    [[nodiscard]] bool IsListening() const { return listeningSocket_.load() != INVALID_SOCKET; }

private:
    std::atomic<SOCKET> listeningSocket_{INVALID_SOCKET};  // written under the data lock
};
