/*
 * Runs an RTSP server whose answers are set per path: redirects, huge or endless replies, streams
 * that carry no picture, or a relay to another server. One thread accepts connections and gives
 * each its own thread, which reads requests from a buffer, looks up the rule for the path and
 * answers or relays. Rules and recorded requests are shared under mutex_. Every wait for a socket
 * also watches a wake pipe, so that one byte written by Stop ends all threads, which must be
 * joined before the descriptors are closed.
 */
#include "hostile_rtsp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "child_process.h"

namespace peers {
namespace {

// Size of the filler blocks, the packet batches and the relay's read buffer, so that large amounts
// are sent with little memory.
constexpr std::size_t kChunkBytes = 64 * 1024;

// Takes numeric IPv4 addresses; inet_pton resolves no names, so "localhost" throws.
sockaddr_in AddressOf(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw PeerError("hostile RTSP server: bad address " + address);
    return a;
}

// Collects six bits per character and gives out a byte once eight are there. "YT" is 24 and 19, so
// accumulated is 24 * 64 + 19 = 1555; shifted right by the 4 spare bits that is 97, "a". Decoding
// stops at the first character outside the alphabet, which includes the "=" padding.
std::string Decode64(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    int bits = 0;
    int accumulated = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) break;
        accumulated = (accumulated << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((accumulated >> bits) & 0xFF));
        }
    }
    return out;
}

std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    return text.substr(start);
}

// The value of header `name` in a request head; empty when absent.
std::string Header(const std::string& head, const char* name) {
    // Starts at the end of the request line, which is thereby never taken for a header. Names are
    // compared without regard to case, and the first match wins.
    std::size_t line = head.find("\r\n");
    const std::size_t length = std::strlen(name);
    while (line != std::string::npos && line + 2 < head.size()) {
        const std::size_t start = line + 2;
        const std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos) break;
        if (end - start > length && head[start + length] == ':' &&
            strncasecmp(head.c_str() + start, name, length) == 0) {
            return Trim(head.substr(start + length + 1, end - start - length - 1));
        }
        line = end;
    }
    return {};
}

std::string PathOf(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t slash = url.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

const char* Reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 303: return "See Other";
    case 305: return "Use Proxy";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 461: return "Unsupported Transport";
    // A Redirect rule can carry a status that is not listed, so there is a neutral phrase for the
    // rest.
    default: return "Status";
    }
}

// Every line in headers must bring its own "\r\n", because the last "\r\n" here forms the blank
// line that ends the head. A body is appended by the caller.
std::string Reply(int status, const std::string& cseq, const std::string& headers = {}) {
    return "RTSP/1.0 " + std::to_string(status) + " " + Reason(status) + "\r\nCSeq: " + cseq + "\r\n" + headers +
           "\r\n";
}

// Counts "Authorization:" header names in a stream of request bytes that
// comes in pieces (a name split between two pieces counts once).
class AuthorizationCounter {
public:
    int Count(const char* data, std::size_t size) {
        std::string text = carry_ + std::string(data, size);
        static constexpr const char* kName = "\nAuthorization:";
        const std::size_t nameLength = std::strlen(kName);
        int found = 0;
        for (std::size_t at = text.find(kName); at != std::string::npos; at = text.find(kName, at + 1)) {
            // Matches wholly inside the carry were counted with the last piece.
            if (at + nameLength > carry_.size()) ++found;
        }
        // Keeps as many bytes as the name has, 15. A name cut after 10 bytes is completed by the
        // next piece and ends beyond the carry, so it counts then; one that filled the carry
        // exactly ends at 15 and does not count twice.
        carry_ = text.size() > nameLength ? text.substr(text.size() - nameLength) : text;
        return found;
    }

private:
    std::string carry_;
};

}  // namespace

// The address is not checked until Start, which throws when it is malformed.
HostileRtspServer::HostileRtspServer(std::string address) : address_(std::move(address)) {}

HostileRtspServer::~HostileRtspServer() { Stop(); }

void HostileRtspServer::Start() {
    Stop();
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets a restarted server bind its port again while old connections are still in TIME_WAIT.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = AddressOf(address_, port_);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 64) != 0) {
        // Saved first, since close may change errno.
        const int error = errno;
        close(listener_);
        listener_ = -1;
        throw PeerError("hostile RTSP server: listen on " + address_ + ": " + std::strerror(error));
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    // Stores the port actually bound, so Url() can name it and a later Start asks for the same
    // one.
    port_ = ntohs(address.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) throw PeerError("hostile RTSP server: pipe");
    acceptor_ = std::thread([this] { Accept(); });
}

void HostileRtspServer::Stop() {
    if (acceptor_.joinable()) {
        (void)!write(wake_[1], "x", 1);
        acceptor_.join();
    }
    std::vector<std::thread> threads;
    {
        // The acceptor has handed over its connection threads by now. They are joined outside the
        // lock, because they take mutex_ themselves while handling a request.
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
    // Follows the joins, since the threads poll wake_[0] until they end. Setting -1 makes a second
    // Stop harmless.
    for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// Replaces an earlier rule for the same path and may be called while the server runs: a request in
// progress keeps its copy of the old rule, the next one finds the new.
void HostileRtspServer::Serve(const std::string& path, Answer answer, std::optional<std::string> basic) {
    std::lock_guard lock(mutex_);
    rules_.insert_or_assign(path, Rule{std::move(answer), std::move(basic)});
}

std::string HostileRtspServer::Url(const std::string& path) const {
    return "rtsp://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<RtspRequest> HostileRtspServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Picks the longest prefix that ends at a path segment: "/cam" covers "/cam" and "/cam/trackID=0"
// but not "/camera". "/" needs its own case, as in "/cam" no slash follows it. The result is a
// copy, so it stays valid after the lock is released.
std::optional<HostileRtspServer::Rule> HostileRtspServer::RuleFor(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const Rule* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& [prefix, rule] : rules_) {
        const bool below = path.compare(0, prefix.size(), prefix) == 0 &&
                           (path.size() == prefix.size() || path[prefix.size()] == '/' || prefix == "/");
        if (below && prefix.size() >= bestLength) {
            best = &rule;
            bestLength = prefix.size();
        }
    }
    return best != nullptr ? std::optional<Rule>(*best) : std::nullopt;
}

void HostileRtspServer::Accept() {
    // Finished connection threads are joined as new ones come, so that a
    // client that connects thousands of times costs no more than a few.
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> running;
    for (;;) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        // After EINTR the revents fields are still 0, so the loop simply polls again.
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        if ((fds[1].revents & POLLIN) == 0) continue;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        for (auto it = running.begin(); it != running.end();) {
            if (it->second->load()) {
                it->first.join();
                it = running.erase(it);
            } else {
                ++it;
            }
        }
        // Shared by the thread and the list. It is set as the thread's last step, so the join
        // above hardly waits.
        auto done = std::make_shared<std::atomic<bool>>(false);
        running.emplace_back(std::thread([this, fd, done] {
                                 Serve(fd);
                                 // The descriptor is closed here alone, so Serve and its helpers
                                 // may return at any point without closing it.
                                 close(fd);
                                 done->store(true);
                             }),
                             done);
    }
    // Gives the remaining threads to Stop, which joins the acceptor before it takes them over.
    std::lock_guard lock(mutex_);
    for (auto& [thread, done] : running) threads_.push_back(std::move(thread));
}

// Returns true when all bytes were handed to the kernel, false when the peer has gone or Stop was
// called. Callers then drop the connection.
bool HostileRtspServer::SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLOUT, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[0].revents != 0) return false;
        // MSG_DONTWAIT keeps a client that stops reading from holding the thread inside send,
        // where the wake pipe would go unseen; a full buffer gives EAGAIN and leads back to poll.
        // MSG_NOSIGNAL turns the SIGPIPE of a closed connection into an error return.
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Each round takes one interleaved frame or one request off the front of buffer. Bytes can arrive
// in any portions, so an incomplete item stays there until receive() has added the rest, and
// further requests already received wait for their round.
void HostileRtspServer::Serve(int fd) {
    std::string buffer;
    char chunk[4096];
    auto receive = [&]() {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[0].revents != 0) return false;
        // True without new data, after an interrupted poll; callers check the buffer again anyway.
        if (fds[1].revents == 0) return true;
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    for (;;) {
        // Interleaved frames from the client (RTCP over TCP) are skipped.
        if (!buffer.empty() && buffer[0] == '$') {
            // Four bytes come first: "$", the channel and a big-endian length. Length bytes 0 and
            // 28 make a frame of 32 bytes; 0 here means that those four bytes are not complete
            // yet.
            const std::size_t frame =
                buffer.size() >= 4 ? 4 + (static_cast<unsigned char>(buffer[2]) << 8 | static_cast<unsigned char>(buffer[3])) : 0;
            if (frame == 0 || buffer.size() < frame) {
                if (!receive()) return;
                continue;
            }
            buffer.erase(0, frame);
            continue;
        }
        const std::size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (!receive()) return;
            continue;
        }
        const std::string head = buffer.substr(0, end + 4);
        // Without the header the text is empty and strtoul gives 0, so the request has no body.
        const std::size_t contentBytes = std::strtoul(Header(head, "Content-Length").c_str(), nullptr, 10);
        while (buffer.size() < head.size() + contentBytes) {
            if (!receive()) return;
        }

        RtspRequest request;
        const std::size_t space = head.find(' ');
        const std::size_t space2 = head.find(' ', space + 1);
        request.method = head.substr(0, space);
        request.path = PathOf(head.substr(space + 1, space2 - space - 1));
        request.authorization = Header(head, "Authorization");
        if (request.authorization.compare(0, 6, "Basic ") == 0) request.basic = Decode64(Trim(request.authorization.substr(6)));
        const std::string cseq = Header(head, "CSeq");
        const std::optional<Rule> rule = RuleFor(request.path);
        // Relaying needs the right credentials if the rule has any. A PassThrough rule with wrong
        // ones goes on to the 401 below.
        const bool relayed = rule && std::holds_alternative<PassThrough>(rule->answer) &&
                             (!rule->basic || request.basic == *rule->basic);
        // Relayed requests are left out, because Relay counts the header in the bytes it forwards
        // and would count this one again.
        if (!request.authorization.empty() && !relayed) ++authorizations_;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        if (relayed) {
            // This request and all that follow go to the other server.
            Relay(fd, std::get<PassThrough>(rule->answer).port, buffer);
            return;
        }
        buffer.erase(0, head.size() + contentBytes);

        std::string reply;
        // The order of the cases matters: an unknown path and missing credentials come before any
        // rule's answer, and OPTIONS succeeds even where a redirect waits for the other methods.
        if (!rule) {
            reply = Reply(404, cseq);
        } else if (rule->basic && request.basic != *rule->basic) {
            reply = Reply(401, cseq, "WWW-Authenticate: Basic realm=\"hostile\"\r\n");
        } else if (request.method == "OPTIONS") {
            reply = Reply(200, cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n");
        } else if (const auto* redirect = std::get_if<Redirect>(&rule->answer)) {
            reply = Reply(redirect->status, cseq, "Location: " + redirect->location + "\r\n");
        } else if (const auto* large = std::get_if<LargeReply>(&rule->answer); large && request.method == "DESCRIBE") {
            const std::string sdpHead =
                "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=large\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n";
            reply = Reply(200, cseq,
                          "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(large->contentBytes) +
                              "\r\n");
            if (!SendAll(fd, reply.data(), reply.size())) return;
            std::string filler;
            while (filler.size() + 100 <= kChunkBytes) filler += "a=x-filler:" + std::string(87, 'x') + "\r\n";
            std::int64_t left = large->contentBytes;
            bool first = true;
            while (left > 0) {
                std::string piece = first ? sdpHead + filler : filler;
                first = false;
                // The last piece is cut so that the body matches Content-Length to the byte. For
                // 100000 bytes, the 65-byte head and the filler make 65565, and 34435 follow.
                // bytesSent_ counts the body without the reply's head.
                const std::size_t size = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(piece.size())));
                if (!SendAll(fd, piece.data(), size)) return;
                bytesSent_ += static_cast<std::int64_t>(size);
                left -= static_cast<std::int64_t>(size);
            }
            continue;
        } else if (std::holds_alternative<EndlessHeader>(rule->answer) && request.method == "DESCRIBE") {
            reply = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
            if (!SendAll(fd, reply.data(), reply.size())) return;
            // The blank line that would end the head never comes, so this loop ends when SendAll
            // fails: the client has gone or Stop was called. The running number makes every header
            // name different.
            for (std::int64_t line = 0;; ) {
                std::string lines;
                while (lines.size() < 16 * 1024) {
                    lines += "X-Filler-" + std::to_string(line++) + ": " + std::string(60, 'x') + "\r\n";
                }
                if (!SendAll(fd, lines.data(), lines.size())) return;
                bytesSent_ += static_cast<std::int64_t>(lines.size());
            }
        } else if (std::holds_alternative<SilentStream>(rule->answer) && request.method == "DESCRIBE") {
            const std::string sdp =
                "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=silent\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
                "a=control:trackID=0\r\n";
            reply = Reply(200, cseq,
                          "Content-Base: " + Url(request.path) + "/\r\nContent-Type: application/sdp\r\n"
                          "Content-Length: " + std::to_string(sdp.size()) + "\r\n") + sdp;
        } else if (std::holds_alternative<SilentStream>(rule->answer) && request.method == "SETUP") {
            // The packets travel on this connection, so a transport other than interleaved TCP is
            // refused with 461.
            reply = Header(head, "Transport").find("RTP/AVP/TCP") != std::string::npos
                        ? Reply(200, cseq,
                                "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 5e55104;timeout=60\r\n")
                        : Reply(461, cseq);
        } else if (const auto* stream = std::get_if<SilentStream>(&rule->answer); stream && request.method == "PLAY") {
            reply = Reply(200, cseq, "Session: 5e55104;timeout=60\r\nRange: npt=0.000-\r\n");
            if (!SendAll(fd, reply.data(), reply.size())) return;
            // The PLAY reply has to go out first, since SendLater writes to the same connection.
            // Without closeAfter the connection stays open and further requests are answered.
            if (!SendLater(fd, *stream, Url(request.path))) return;
            if (stream->closeAfter) return;
            continue;
        } else {
            // Other methods, such as TEARDOWN or a SETUP under a LargeReply rule, simply succeed.
            reply = Reply(200, cseq, "Session: 5e55104;timeout=60\r\n");
        }
        if (!SendAll(fd, reply.data(), reply.size())) return;
    }
}

bool HostileRtspServer::SendLater(int fd, const SilentStream& stream, const std::string& url) {
    // Minimal RTP packets of H.264 (one access unit delimiter each) on
    // channel 0.
    std::string packets;
    for (int i = 0; i < stream.interleavedPackets; ++i) {
        const std::uint16_t sequence = static_cast<std::uint16_t>(i);
        // A step of 3600 at the 90 kHz clock of the SDP is 40 ms, or 25 pictures per second. The
        // packets themselves are sent without pauses.
        const std::uint32_t timestamp = static_cast<std::uint32_t>(i) * 3600u;
        // The length 14 covers a 12-byte RTP header and 2 bytes of payload, 18 with the frame's
        // own four. 0x80 stands for RTP version 2, and 96 is the payload type that the SDP
        // announces. The sequence number wraps to 0 at packet 65536, as RTP expects.
        const unsigned char rtp[] = {'$', 0, 0, 14,
                                     0x80, 96, static_cast<unsigned char>(sequence >> 8),
                                     static_cast<unsigned char>(sequence),
                                     static_cast<unsigned char>(timestamp >> 24), static_cast<unsigned char>(timestamp >> 16),
                                     static_cast<unsigned char>(timestamp >> 8), static_cast<unsigned char>(timestamp),
                                     0x5e, 0x55, 0x10, 0x40,
                                     0x09, 0xf0};
        packets.append(reinterpret_cast<const char*>(rtp), sizeof rtp);
        // Sends in batches: 3641 packets of 18 bytes are the first to reach 64 KiB. The second
        // condition flushes the remainder after the last packet.
        if (packets.size() >= kChunkBytes || i + 1 == stream.interleavedPackets) {
            if (!SendAll(fd, packets.data(), packets.size())) return false;
            packets.clear();
        }
    }
    // A request from the server to the client, with a body of the given size sent in chunks;
    // bytesSent_ counts that body, not the packets above.
    if (stream.laterContentBytes > 0) {
        const std::string head = "ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
                                 "Content-Length: " + std::to_string(stream.laterContentBytes) + "\r\n\r\n";
        if (!SendAll(fd, head.data(), head.size())) return false;
        const std::string filler(kChunkBytes, 'x');
        for (std::int64_t left = stream.laterContentBytes; left > 0;) {
            const std::size_t size = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(filler.size())));
            if (!SendAll(fd, filler.data(), size)) return false;
            bytesSent_ += static_cast<std::int64_t>(size);
            left -= static_cast<std::int64_t>(size);
        }
    }
    return true;
}

// Copies bytes both ways until either side closes, an error occurs or Stop is called. If the other
// server cannot be reached, the client's connection just ends.
void HostileRtspServer::Relay(int client, std::uint16_t port, const std::string& pending) {
    const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = AddressOf("127.0.0.1", port);
    if (upstream < 0) return;
    if (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(upstream);
        return;
    }
    AuthorizationCounter counter;
    // The same counter goes on with the chunks below, so a header name split between pending and
    // the first chunk is still found.
    authorizations_ += counter.Count(pending.data(), pending.size());
    if (SendAll(upstream, pending.data(), pending.size())) {
        char chunk[kChunkBytes];
        for (;;) {
            pollfd fds[3] = {{wake_[0], POLLIN, 0}, {client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
            if (fds[0].revents != 0) break;
            bool open = true;
            for (int i : {1, 2}) {
                // A hang-up or error also sets revents; recv then returns 0 or -1, which ends the
                // relay for both sides.
                if (fds[i].revents == 0) continue;
                const ssize_t n = recv(fds[i].fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                // Only the client's direction is counted; answers of the other server do not
                // matter here.
                if (i == 1) authorizations_ += counter.Count(chunk, static_cast<std::size_t>(n));
                if (!SendAll(i == 1 ? upstream : client, chunk, static_cast<std::size_t>(n))) {
                    open = false;
                    break;
                }
            }
            if (!open) break;
        }
    }
    close(upstream);
}

}  // namespace peers
