#include "tests/host/live_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace live_test {
namespace {

std::string Lower(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "Name: value" lines into headers.
void ParseHeaders(const std::string& lines, std::map<std::string, std::string>* headers) {
    std::size_t at = 0;
    while (at < lines.size()) {
        std::size_t end = lines.find("\r\n", at);
        if (end == std::string::npos) end = lines.size();
        const std::string line = lines.substr(at, end - at);
        const std::size_t colon = line.find(':');
        // A line without a colon is skipped; a name that comes twice keeps its last value.
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            (*headers)[Lower(line.substr(0, colon))] = value;
        }
        at = end + 2;
    }
}

}  // namespace

HttpClient::~HttpClient() { Close(); }

void HttpClient::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool HttpClient::Connect(std::uint16_t port, const std::string& source, int receiveBufferBytes) {
    Close();
    port_ = port;
    buffer_.clear();
    ended_ = false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // The size is set before connect, because TCP settles its window scaling during the handshake.
    if (receiveBufferBytes > 0 &&
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes) != 0) {
        return false;
    }
    // The port stays 0, so the system picks a free one and only the source address is fixed.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

bool HttpClient::Request(const std::string& path, const std::string& method, const std::string& host) {
    const std::string request = method + " " + path + " HTTP/1.0\r\nHost: " +
                                (host.empty() ? "127.0.0.1:" + std::to_string(port_) : host) + "\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. A partial send counts as failure.
    return ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

bool HttpClient::Fill(std::chrono::steady_clock::time_point deadline) {
    if (ended_ || fd_ < 0) return false;
    // The cast drops fractions, so less than one millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{fd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero is the peer's orderly close, a negative value an error; both end the connection for
    // later reads.
    if (got <= 0) {
        ended_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

bool HttpClient::ReadHead(Head* head, Ms timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return false;
    }
    // Keeping the last line's CR LF means the status line has one even when no header follows.
    const std::string text = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    const std::size_t space = text.find(' ');
    if (text.rfind("HTTP/", 0) != 0 || space == std::string::npos) return false;
    // In "HTTP/1.0 200 OK" the number starts after the first space, and atoi stops at the next
    // one.
    head->status = std::atoi(text.c_str() + space + 1);
    const std::size_t firstLine = text.find("\r\n");
    ParseHeaders(text.substr(firstLine + 2), &head->headers);
    return true;
}

bool HttpClient::ReadToEnd(std::string* body, Ms timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Fill(deadline)) {
    }
    *body = buffer_;
    buffer_.clear();
    return ended_;
}

bool HttpClient::ReadPart(Part* part, Ms timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return false;
    }
    // The part's first line is its boundary, not a header.
    const std::size_t firstLine = buffer_.find("\r\n");
    part->headers.clear();
    ParseHeaders(buffer_.substr(firstLine + 2, end - firstLine - 2), &part->headers);
    const std::size_t length = static_cast<std::size_t>(std::stoull(part->headers["content-length"]));
    // The blank line takes 4 bytes and the CR LF after the body 2: with end at 60 and a length of
    // 1000, 1066 bytes must be there.
    while (buffer_.size() < end + 4 + length + 2) {
        if (!Fill(deadline)) return false;
    }
    part->body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length + 2);
    return true;
}

// Reads past buffer_ and drops the bytes, so ReadPart cannot find its place in the stream
// afterwards.
bool HttpClient::ReadSome(std::size_t bytes, Ms timeout) {
    if (fd_ < 0) return false;
    pollfd fd{fd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, std::min(bytes, sizeof chunk), 0);
    return got > 0;
}

bool HttpClient::Closed(Ms timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Fill(deadline)) buffer_.clear();
    return ended_;
}

Head Get(std::uint16_t port, const std::string& path, std::string* body, Ms timeout, const std::string& host,
         const std::string& method) {
    HttpClient client;
    Head head;
    // When a step fails, status stays 0 and body is left as it was.
    if (client.Connect(port) && client.Request(path, method, host) && client.ReadHead(&head, timeout)) {
        client.ReadToEnd(body, timeout);
    }
    return head;
}

}  // namespace live_test
