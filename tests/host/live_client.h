#pragma once

// A small HTTP/1.0 client for the live view's tests: one connection on
// loopback (from a chosen loopback address, so that tests can be several
// clients), the head of the answer, whole bodies and the parts of a
// multipart stream. Every read is bounded in time.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace live_test {

using Ms = std::chrono::milliseconds;

struct Head {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
};

struct Part {
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class HttpClient {
public:
    HttpClient() = default;
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Connects to 127.0.0.1:port from source (a loopback address);
    // receiveBufferBytes > 0 makes the socket's receive buffer that small,
    // so that a client that reads slowly holds the server up at once.
    bool Connect(std::uint16_t port, const std::string& source = "127.0.0.1", int receiveBufferBytes = 0);
    // Sends "METHOD path HTTP/1.0" with a Host header (host:port by default).
    bool Request(const std::string& path, const std::string& method = "GET", const std::string& host = "");
    bool ReadHead(Head* head, Ms timeout);
    // The rest of the answer, up to the server's close.
    bool ReadToEnd(std::string* body, Ms timeout);
    // The next part of a multipart stream.
    bool ReadPart(Part* part, Ms timeout);
    // At most bytes bytes; false when nothing came in time or the server closed.
    bool ReadSome(std::size_t bytes, Ms timeout);
    // True when the server closed the connection within timeout.
    bool Closed(Ms timeout);
    void Close();
    int Fd() const { return fd_; }

private:
    // Reads more into buffer_; false on timeout or end.
    bool Fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string buffer_;
    bool ended_ = false;
};

// GET path, and the whole answer: status and body.
Head Get(std::uint16_t port, const std::string& path, std::string* body, Ms timeout = Ms(5000),
         const std::string& host = "", const std::string& method = "GET");

}  // namespace live_test
