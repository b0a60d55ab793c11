/*
 * Supplies address 0 and port 0 as the peer the socket base expects, and gives the TCP server its
 * own way to obtain a connection. Open runs on the connection thread: it creates a listener, waits
 * for one peer and hands the accepted socket back to be installed. Meanwhile the listening handle
 * is shared through listeningSocket_, so that a Close from another thread can end the wait. The
 * data lock guards changes of that handle but is not held during bind, listen or accept, since a
 * blocked accept would otherwise lock Close out.
 */
#include "net/server_socket.h"

#include <utility>

CServerSocket::CServerSocket(CMessageClient* client, std::uint16_t localPort,
                             std::int32_t protocol, std::uint16_t bufferSize,
                             std::int32_t receiveMode, net::SocketSettings settings)
    : CSocket(client, localPort, 0, 0, protocol, bufferSize, receiveMode, std::move(settings)) {}

CUDPServer::CUDPServer(CMessageClient* client, std::uint16_t localPort, std::uint16_t bufferSize,
                       std::int32_t receiveMode, net::SocketSettings settings)
    : CServerSocket(client, localPort, IPPROTO_UDP, bufferSize, receiveMode, std::move(settings)) {}

CTCPServer::CTCPServer(CMessageClient* client, std::uint16_t localPort, std::uint16_t bufferSize,
                       std::int32_t receiveMode, net::SocketSettings settings)
    : CServerSocket(client, localPort, IPPROTO_TCP, bufferSize, receiveMode, std::move(settings)) {}

winsock::UniqueSocket CTCPServer::Open() {
    try {
        CloseListener();
        winsock::UniqueSocket made(winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        if (!made) {
            RaiseStatus(SM_CREATE_ERROR);
            return {};
        }
        // The handle moves from made to listeningSocket_ under the lock that Shutdown also takes
        // to clear running_. Either the stop is seen here and made closes the socket, or a later
        // CloseListener finds the handle.
        SOCKET listener;
        {
            platform::CriticalSectionLock lock(DataLock());
            // Shut down meanwhile: nobody would close a listener made now.
            if (!IsRunning()) return {};
            // From here on CloseListener is its one closer.
            listener = made.release();
            listeningSocket_ = listener;
        }
        const sockaddr_in& local = LocalSocketAddress();
        if (winsock::bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) ==
            winsock::SOCKET_ERROR) {
            // The report comes before CloseListener because RaiseStatus reads the pending Winsock
            // error, which closesocket could replace.
            if (IsRunning()) RaiseStatus(SM_BIND_ERROR);
            CloseListener();
            return {};
        }
        if (winsock::listen(listener, winsock::kListenBacklogMax) == winsock::SOCKET_ERROR) {
            if (IsRunning()) RaiseStatus(SM_LISTEN_ERROR);
            CloseListener();
            return {};
        }
        winsock::UniqueSocket accepted(winsock::accept(listener, nullptr, nullptr));
        if (!accepted) {
            if (IsRunning()) RaiseStatus(SM_ACCEPT_ERROR);
            CloseListener();
            return {};
        }
        CloseListener();
        return accepted;
    } catch (...) {
        RaiseStatus(SM_CREATE_ERROR);
        CloseListener();
        return {};
    }
}

HRESULT CTCPServer::Close() {
    // The data lock is re-entrant, so CloseListener and the base's Close can both take it again
    // inside this one.
    platform::CriticalSectionLock lock(DataLock());
    CloseListener();
    return CSocket::Close();
}

void CTCPServer::CloseListener() {
    platform::CriticalSectionLock lock(DataLock());
    const SOCKET listener = listeningSocket_.load();
    if (listener == INVALID_SOCKET) return;
    if (winsock::closesocket(listener) == winsock::SOCKET_ERROR) RaiseStatus(SM_CLOSE_ERROR);
    listeningSocket_ = INVALID_SOCKET;
}
