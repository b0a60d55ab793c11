/*
 * Passes a server's codes on to its one client and drops immediate repeats, using a last code
 * shared by both ways of raising.
 */
#include "net/message_server.h"

CMessageClient::~CMessageClient() = default;

void CMessageClient::OnStatus(CMessageServer* sender, std::int32_t code) {
    OnMessage(sender, code, 0);
}

CMessageServer::CMessageServer(CMessageClient* client) : client_(client) {}

CMessageServer::~CMessageServer() = default;

// A repeat needs both values equal: after (5, 0), another (5, 0) is dropped but (5, 7) is
// delivered.
void CMessageServer::RaiseMessage(std::int32_t code, std::int32_t error) {
    if (client_ == nullptr) return;
    if (code == lastCode_.load(std::memory_order_relaxed) &&
        error == lastError_.load(std::memory_order_relaxed)) {
        return;
    }
    lastCode_.store(code, std::memory_order_relaxed);
    lastError_.store(error, std::memory_order_relaxed);
    client_->OnMessage(this, code, error);
}

// Compares the code alone and leaves the last error unchanged, so RaiseStatus(5) right after
// RaiseMessage(5, 7) is dropped.
void CMessageServer::RaiseStatus(std::int32_t code) {
    if (client_ == nullptr) return;
    if (code == lastCode_.load(std::memory_order_relaxed)) return;
    lastCode_.store(code, std::memory_order_relaxed);
    client_->OnStatus(this, code);
}
