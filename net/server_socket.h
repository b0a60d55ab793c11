#pragma once

// Servers: sockets that bind a local port and take what comes. Made only as
// platform::Finished<T> (net::MakeSocket), like every socket class.
//
// CUDPServer opens like a client whose remote address is 0.0.0.0, port 0:
// its socket stays unconnected and hears every sender.
// CTCPServer serves one peer at a time: its Open listens on the local port,
// blocks in accept until a peer connects, closes the listener and returns the
// accepted socket; while a peer is connected nobody listens. Close and
// CloseListener, from any thread, close the listening socket, which ends a
// pending accept (reported as SM_ACCEPT_ERROR only while the server runs).
// Its StopThreads runs while the object is whole, so the stop closes the
// listener through this class's Close and the pending accept ends unreported.

#include <atomic>
#include <cstdint>

#include "net/socket.h"

class CServerSocket : public CSocket {
protected:
    CServerSocket(CMessageClient* client, std::uint16_t localPort, std::int32_t protocol,
                  std::uint16_t bufferSize, std::int32_t receiveMode,
                  net::SocketSettings settings = {});
};

class CUDPServer : public CServerSocket {
protected:
    CUDPServer(CMessageClient* client, std::uint16_t localPort, std::uint16_t bufferSize,
               std::int32_t receiveMode, net::SocketSettings settings = {});
};

class CTCPServer : public CServerSocket {
public:
    winsock::UniqueSocket Open() override;  // connection thread
    HRESULT Close() override;               // any thread
    // Closes the listening socket, if any. Any thread.
    virtual void CloseListener();

    [[nodiscard]] bool IsListening() const { return listeningSocket_.load() != INVALID_SOCKET; }

protected:
    CTCPServer(CMessageClient* client, std::uint16_t localPort, std::uint16_t bufferSize,
               std::int32_t receiveMode, net::SocketSettings settings = {});

private:
    // Written under the data lock; closed only by CloseListener.
    std::atomic<SOCKET> listeningSocket_{INVALID_SOCKET};
};
