#include "net/server_socket.h"

CServerSocket::CServerSocket(CMessageClient* client, std::uint16_t localPort,
                             std::int32_t protocol, std::uint16_t bufferSize,
                             std::int32_t receiveMode)
    : CSocket(DeferredStart{}, client, localPort, 0, 0, protocol, bufferSize, receiveMode) {
    StartConnectionThread();
}

CServerSocket::CServerSocket(DeferredStart, CMessageClient* client, std::uint16_t localPort,
                             std::int32_t protocol, std::uint16_t bufferSize,
                             std::int32_t receiveMode)
    : CSocket(DeferredStart{}, client, localPort, 0, 0, protocol, bufferSize, receiveMode) {}

CServerSocket::~CServerSocket() { Teardown(); }

CUDPServer::CUDPServer(CMessageClient* client, std::uint16_t localPort, std::uint16_t bufferSize,
                       std::int32_t receiveMode)
    : CServerSocket(DeferredStart{}, client, localPort, IPPROTO_UDP, bufferSize, receiveMode) {
    StartConnectionThread();
}

CUDPServer::~CUDPServer() { Teardown(); }

CTCPServer::CTCPServer(CMessageClient* client, std::uint16_t localPort, std::uint16_t bufferSize,
                       std::int32_t receiveMode)
    : CServerSocket(DeferredStart{}, client, localPort, IPPROTO_TCP, bufferSize, receiveMode) {
    StartConnectionThread();
}

// Teardown runs the shutdown with this class's Close, so the listening socket
// is closed after the object stopped running: a pending accept then ends
// without being reported.
CTCPServer::~CTCPServer() { Teardown(); }

SOCKET CTCPServer::Open() {
    try {
        CloseListener();
        const SOCKET listener = winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (listener == INVALID_SOCKET) {
            RaiseStatus(SM_CREATE_ERROR);
            return INVALID_SOCKET;
        }
        {
            platform::CriticalSectionLock lock(DataLock());
            if (!IsRunning()) {
                // Shut down meanwhile: nobody would close a listener made now.
                winsock::closesocket(listener);
                return INVALID_SOCKET;
            }
            listeningSocket_ = listener;
        }
        const sockaddr_in& local = LocalSocketAddress();
        if (winsock::bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) ==
            winsock::SOCKET_ERROR) {
            if (IsRunning()) RaiseStatus(SM_BIND_ERROR);
            CloseListener();
            return INVALID_SOCKET;
        }
        if (winsock::listen(listener, winsock::kListenBacklogMax) == winsock::SOCKET_ERROR) {
            if (IsRunning()) RaiseStatus(SM_LISTEN_ERROR);
            CloseListener();
            return INVALID_SOCKET;
        }
        const SOCKET accepted = winsock::accept(listener, nullptr, nullptr);
        if (accepted == INVALID_SOCKET) {
            if (IsRunning()) RaiseStatus(SM_ACCEPT_ERROR);
            CloseListener();
            return INVALID_SOCKET;
        }
        CloseListener();
        return accepted;
    } catch (...) {
        RaiseStatus(SM_CREATE_ERROR);
        CloseListener();
        return INVALID_SOCKET;
    }
}

HRESULT CTCPServer::Close() {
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
