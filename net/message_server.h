#pragma once

// The notification pair on which sockets report what happens to their
// connection: a message server raises small integer codes, optionally with a
// Winsock error number, and its message client decides how to word and
// forward them. A message is a virtual call made on whatever thread noticed
// the event.
//
// A server delivers a message only when it differs from the last one it
// delivered: by code alone for RaiseStatus, by code and error together for
// RaiseMessage. The bookkeeping is per server object. The base server takes
// no lock; a derived server that raises from several threads serialises its
// raising itself (the socket base does).

#include <atomic>
#include <cstdint>

class CMessageServer;

// Receives the messages of one or more servers; tells them apart by the
// sender pointer. Its operations run on the servers' threads, possibly on two
// at once, so an implementation must be thread-safe.
class CMessageClient {
public:
    CMessageClient() = default;
    virtual ~CMessageClient();
    CMessageClient(const CMessageClient&) = delete;
    CMessageClient& operator=(const CMessageClient&) = delete;

    virtual void OnMessage(CMessageServer* sender, std::int32_t code, std::int32_t error) = 0;
    // Default: OnMessage(sender, code, 0).
    virtual void OnStatus(CMessageServer* sender, std::int32_t code);
};

class CMessageServer {
public:
    // The client is borrowed, may be null (nothing is delivered) and is
    // never changed later.
    explicit CMessageServer(CMessageClient* client);
    virtual ~CMessageServer();
    CMessageServer(const CMessageServer&) = delete;
    CMessageServer& operator=(const CMessageServer&) = delete;

    // Delivers OnMessage(this, code, error) unless code and error equal the
    // last ones delivered.
    virtual void RaiseMessage(std::int32_t code, std::int32_t error);
    // Delivers OnStatus(this, code) unless the code equals the last code;
    // the last error is kept.
    virtual void RaiseStatus(std::int32_t code);

    [[nodiscard]] CMessageClient* GetClient() const { return client_; }
    [[nodiscard]] std::int32_t GetLastCode() const { return lastCode_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::int32_t GetLastError() const { return lastError_.load(std::memory_order_relaxed); }

protected:
    CMessageClient* const client_;
    // Atomic only so that a reader on another thread sees a whole value; the
    // comparison and the update are made consistent by the raising side.
    std::atomic<std::int32_t> lastCode_{0};
    std::atomic<std::int32_t> lastError_{0};
};
