#include "host/live_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include <microhttpd.h>

#include "host/host_configuration.h"
#include "platform/win32/types.h"

namespace vacq {
namespace {

constexpr const char* kBoundary = "vacqframe";
constexpr std::size_t kStreamBlockBytes = 32 * 1024;
constexpr std::size_t kConnectionMemoryBytes = 64 * 1024;
constexpr int kListenBacklog = 64;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t NowTicks() {
    std::int64_t now = 0;
    (void)CQuorNode::GetTimeStamp(&now);
    return now;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Queues a whole answer held in memory. persistent: body outlives the answer.
bool Send(MHD_Connection* connection, unsigned status, const char* contentType, const std::string& body,
          bool persistent = false) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), persistent ? MHD_RESPMEM_PERSISTENT : MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return false;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (status == MHD_HTTP_SERVICE_UNAVAILABLE) MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "5");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

bool SendLine(MHD_Connection* connection, unsigned status, const std::string& line) {
    return Send(connection, status, "text/plain; charset=utf-8", line + "\n");
}

}  // namespace

// One client's stream of parts: pictures (and, for the page, figures).
struct LiveServer::Stream {
    LiveServer* server = nullptr;
    MHD_Connection* connection = nullptr;
    int channel = -1;  // -1: every channel and the figures (the page's stream)
    std::string client;
    std::vector<std::uint64_t> sent;  // per channel: the sequence of the last picture sent
    std::size_t nextChannel = 0;      // where the next look for a new picture begins
    std::uint64_t figuresSent = 0;
    std::int64_t lastPartMs = 0;
    bool suspended = false;
    // The part on its way: head, body, "\r\n".
    bool busy = false;
    std::string head;
    std::shared_ptr<const LivePicture> picture;
    std::shared_ptr<const std::string> text;
    std::size_t offset = 0;

    std::size_t BodySize() const { return picture ? picture->jpeg.size() : text ? text->size() : 0; }
    const char* Body() const {
        return picture ? reinterpret_cast<const char*>(picture->jpeg.data()) : text ? text->data() : "";
    }
};

// The library's callbacks, each on the server's thread.
struct LiveServerCallbacks {
    static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char*, const char*, std::size_t* uploadDataSize, void** state) {
        auto& server = *static_cast<LiveServer*>(cls);
        // The first call brings the request's head and gets its answer; later
        // calls bring a body that no path takes.
        if (*state != nullptr) {
            *uploadDataSize = 0;
            return MHD_YES;
        }
        *state = &server;
        server.requests_.fetch_add(1);
        try {
            if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
                return SendLine(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD") ? MHD_YES : MHD_NO;
            }
            if (!server.HostAllowed(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST))) {
                return SendLine(connection, MHD_HTTP_FORBIDDEN,
                                "this live view answers to http://127.0.0.1:" + std::to_string(server.Port()) + "/ only")
                           ? MHD_YES
                           : MHD_NO;
            }
            return server.Answer(connection, url) ? MHD_YES : MHD_NO;
        } catch (...) {
            return MHD_NO;  // the library closes the connection
        }
    }

    static ssize_t Read(void* cls, std::uint64_t, char* buffer, std::size_t max) {
        auto& stream = *static_cast<LiveServer::Stream*>(cls);
        try {
            return stream.server->Read(stream, buffer, max);
        } catch (...) {
            return MHD_CONTENT_READER_END_WITH_ERROR;
        }
    }

    static void Free(void* cls) {
        auto* stream = static_cast<LiveServer::Stream*>(cls);
        stream->server->Close(stream);
    }
};

LiveServer::LiveServer(LiveHub& hub, LiveLimits limits) : hub_(hub), limits_(limits) {}

LiveServer::~LiveServer() { Stop(); }

bool LiveServer::Start(const LiveAddress& address, std::string* error) {
    address_ = address;
    const std::string where = DottedAddress(address.address) + ":" + std::to_string(address.port);
    // Our own listening socket: a bind that fails says why.
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int on = 1;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(address.port);
    bound.sin_addr.s_addr = htonl(address.address);
    socklen_t length = sizeof bound;
    if (!listener || ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
        ::listen(listener.get(), kListenBacklog) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        *error = "cannot listen on " + where + ": " + std::strerror(errno);
        return false;
    }
    port_.store(ntohs(bound.sin_port));
    stopFd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!stopFd_ || hub_.DoorbellFd() < 0) {
        *error = std::string("cannot make an event: ") + std::strerror(errno);
        return false;
    }
    // Our thread runs the library's event loop (no threads of its own).
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &LiveServerCallbacks::Access, this,
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listener.get()), MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(limits_.maxConnections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned>(limits_.maxConnectionsPerClient), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(limits_.idleTimeoutS), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        static_cast<std::size_t>(kConnectionMemoryBytes), MHD_OPTION_END);
    if (daemon_ == nullptr) {
        *error = "cannot start the web server on " + where;
        return false;
    }
    (void)listener.release();  // the daemon closes it when it stops
    stopping_ = false;
    if (!worker_.Start([this](const platform::StopToken& stop) { Loop(stop); },
                       [this] {
                           const std::uint64_t one = 1;
                           [[maybe_unused]] const ssize_t written = ::write(stopFd_.get(), &one, sizeof one);
                       })) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
        *error = "cannot start the web server's thread";
        return false;
    }
    return true;
}

void LiveServer::Stop() {
    if (daemon_ == nullptr) return;
    (void)worker_.Stop(INFINITE);
    // The loop resumed every stream before it ended, as the library wants;
    // stopping closes every connection and frees every stream here.
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

std::string LiveServer::Url() const {
    return "http://" + DottedAddress(address_.address) + ":" + std::to_string(Port()) + "/";
}

LiveServer::Counts LiveServer::GetCounts() const {
    return Counts{streamCount_.load(), clientCount_.load(), refused_.load(), requests_.load()};
}

bool LiveServer::HostAllowed(const char* host) const {
    // A request without a Host comes from no browser; an address other than
    // loopback was chosen to be reached by any name.
    if (host == nullptr || !address_.Loopback()) return true;
    const std::string text = Lower(host);
    std::string name = text;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return false;
        name = text.substr(0, close + 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            port = text.substr(close + 2);
        }
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        name = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const bool portFits = port.empty() ? Port() == 80 : port == std::to_string(Port());
    const bool loopbackName = name == "localhost" || name == "[::1]" || name.rfind("127.", 0) == 0;
    return portFits && loopbackName;
}

bool LiveServer::Answer(MHD_Connection* connection, const std::string& url) {
    if (url == "/") {
        MHD_Response* response = MHD_create_response_from_buffer(
            std::strlen(kLivePage), const_cast<char*>(kLivePage), MHD_RESPMEM_PERSISTENT);
        if (response == nullptr) return false;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
        // The page reaches nothing but this server.
        MHD_add_response_header(response, "Content-Security-Policy",
                                "default-src 'none'; connect-src 'self'; img-src 'self' blob:; "
                                "style-src 'unsafe-inline'; script-src 'unsafe-inline'; base-uri 'none'; "
                                "form-action 'none'; frame-ancestors 'none'");
        const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
        MHD_destroy_response(response);
        return queued == MHD_YES;
    }
    if (url == "/figures") return Send(connection, MHD_HTTP_OK, "application/json", hub_.FiguresJson(NowTicks()));
    if (url == "/live") return OpenStream(connection, -1);
    static const std::string kStreamPrefix = "/stream/";
    if (url.rfind(kStreamPrefix, 0) == 0) {
        std::int32_t packetId = 0;
        const std::string id = url.substr(kStreamPrefix.size());
        const auto [end, code] = std::from_chars(id.data(), id.data() + id.size(), packetId);
        const int index = code == std::errc() && end == id.data() + id.size() && !id.empty() ? hub_.IndexOf(packetId) : -1;
        if (index < 0) return SendLine(connection, MHD_HTTP_NOT_FOUND, "no channel " + id);
        return OpenStream(connection, index);
    }
    return SendLine(connection, MHD_HTTP_NOT_FOUND, "not found");
}

bool LiveServer::OpenStream(MHD_Connection* connection, int channel) {
    std::string client = "?";
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info != nullptr && info->client_addr != nullptr && info->client_addr->sa_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* peer = reinterpret_cast<const sockaddr_in*>(info->client_addr);
        if (::inet_ntop(AF_INET, &peer->sin_addr, text, sizeof text) != nullptr) client = text;
    }
    const auto known = streamsPerClient_.find(client);
    if (known == streamsPerClient_.end() && static_cast<int>(streamsPerClient_.size()) >= limits_.maxClients) {
        refused_.fetch_add(1);
        return SendLine(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                        "too many clients: at most " + std::to_string(limits_.maxClients) +
                            " watch at once; try again when one has closed its page");
    }
    if (known != streamsPerClient_.end() && known->second >= limits_.maxStreamsPerClient) {
        refused_.fetch_add(1);
        return SendLine(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                        "too many streams from " + client + ": at most " +
                            std::to_string(limits_.maxStreamsPerClient) + " at once; close a page first");
    }

    auto stream = std::make_unique<Stream>();
    stream->server = this;
    stream->connection = connection;
    stream->channel = channel;
    stream->client = client;
    stream->sent.assign(hub_.ChannelCount(), 0);
    stream->lastPartMs = NowMs();
    Stream* raw = stream.get();
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlockBytes,
                                                                &LiveServerCallbacks::Read, raw,
                                                                &LiveServerCallbacks::Free);
    if (response == nullptr) return false;
    // From here the answer owns the stream: destroying it calls Close.
    (void)stream.release();
    streams_.insert(raw);
    ++streamsPerClient_[client];
    if (channel < 0) ++pageStreams_;
    streamCount_.store(static_cast<int>(streams_.size()));
    clientCount_.store(static_cast<int>(streamsPerClient_.size()));
    hub_.AddViewer();
    if (channel < 0) {
        // The page builds its tiles from the figures: the first part.
        RefreshFigures();
        nextFiguresMs_ = NowMs() + limits_.figuresPeriodMs;
    }
    const std::string type = std::string(channel < 0 ? "multipart/mixed" : "multipart/x-mixed-replace") +
                             "; boundary=" + kBoundary;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

void LiveServer::Close(Stream* stream) {
    streams_.erase(stream);
    if (const auto found = streamsPerClient_.find(stream->client); found != streamsPerClient_.end()) {
        if (--found->second == 0) streamsPerClient_.erase(found);
    }
    if (stream->channel < 0) --pageStreams_;
    streamCount_.store(static_cast<int>(streams_.size()));
    clientCount_.store(static_cast<int>(streamsPerClient_.size()));
    hub_.RemoveViewer();
    delete stream;
}

void LiveServer::RefreshFigures() {
    figures_ = std::make_shared<const std::string>(hub_.FiguresJson(NowTicks()));
    ++figuresSequence_;
}

bool LiveServer::Ready(const Stream& stream, std::int64_t nowMs) const {
    if (stream.channel < 0) {
        if (figures_ && figuresSequence_ > stream.figuresSent) return true;
        for (std::size_t i = 0; i < hub_.ChannelCount(); ++i) {
            if (hub_.LatestSequence(i) > stream.sent[i]) return true;
        }
        return false;
    }
    const auto index = static_cast<std::size_t>(stream.channel);
    return hub_.LatestSequence(index) > stream.sent[index] ||
           (stream.sent[index] > 0 && nowMs - stream.lastPartMs >= limits_.keepAliveMs) ||
           nowMs - stream.lastPartMs >= static_cast<std::int64_t>(limits_.idleTimeoutS) * 1000;
}

bool LiveServer::NextPart(Stream& stream, std::int64_t nowMs) {
    const auto start = [&](const char* type, std::int32_t packetId) {
        stream.head = std::string("--") + kBoundary + "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(stream.BodySize());
        if (stream.picture) {
            stream.head += "\r\nX-Channel: " + std::to_string(packetId) +
                           "\r\nX-Sequence: " + std::to_string(stream.picture->sequence) +
                           "\r\nX-Time-Stamp: " + std::to_string(stream.picture->timeStamp);
        }
        stream.head += "\r\n\r\n";
        stream.offset = 0;
        stream.busy = true;
        stream.lastPartMs = nowMs;
    };
    const auto takePicture = [&](std::size_t index) {
        std::shared_ptr<const LivePicture> picture = hub_.Latest(index);
        if (!picture) return false;
        stream.picture = std::move(picture);
        stream.text.reset();
        stream.sent[index] = stream.picture->sequence;
        start("image/jpeg", hub_.PacketIdAt(index));
        return true;
    };

    if (stream.channel < 0) {
        if (figures_ && figuresSequence_ > stream.figuresSent) {
            stream.picture.reset();
            stream.text = figures_;
            stream.figuresSent = figuresSequence_;
            start("application/json", 0);
            return true;
        }
        // Channel by channel, so that a busy one does not starve the others.
        const std::size_t count = hub_.ChannelCount();
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t index = (stream.nextChannel + k) % count;
            if (hub_.LatestSequence(index) > stream.sent[index] && takePicture(index)) {
                stream.nextChannel = index + 1;
                return true;
            }
        }
        return false;
    }
    const auto index = static_cast<std::size_t>(stream.channel);
    // Nothing new for a while: the picture again, so that a client that has
    // gone is noticed.
    if (hub_.LatestSequence(index) > stream.sent[index] ||
        (stream.sent[index] > 0 && nowMs - stream.lastPartMs >= limits_.keepAliveMs)) {
        return takePicture(index);
    }
    return false;
}

long LiveServer::Read(Stream& stream, char* buffer, std::size_t max) {
    if (stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
    const std::int64_t nowMs = NowMs();
    if (!stream.busy && !NextPart(stream, nowMs)) {
        // A one-channel stream that never had a picture to send ends after
        // the idle time, as a connection without requests would.
        if (stream.channel >= 0 && nowMs - stream.lastPartMs >= static_cast<std::int64_t>(limits_.idleTimeoutS) * 1000) {
            return MHD_CONTENT_READER_END_OF_STREAM;
        }
        stream.suspended = true;
        MHD_suspend_connection(stream.connection);
        return 0;
    }
    const std::size_t headSize = stream.head.size();
    const std::size_t bodySize = stream.BodySize();
    const std::size_t total = headSize + bodySize + 2;
    std::size_t copied = 0;
    while (copied < max && stream.offset < total) {
        const char* from;
        std::size_t left;
        if (stream.offset < headSize) {
            from = stream.head.data() + stream.offset;
            left = headSize - stream.offset;
        } else if (stream.offset < headSize + bodySize) {
            from = stream.Body() + (stream.offset - headSize);
            left = headSize + bodySize - stream.offset;
        } else {
            from = "\r\n" + (stream.offset - headSize - bodySize);
            left = total - stream.offset;
        }
        const std::size_t n = std::min(left, max - copied);
        std::memcpy(buffer + copied, from, n);
        copied += n;
        stream.offset += n;
    }
    if (stream.offset == total) {
        stream.busy = false;
        stream.picture.reset();
        stream.text.reset();
    }
    return static_cast<long>(copied);
}

void LiveServer::Loop(const platform::StopToken& stop) {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    const int epollFd = info != nullptr ? info->epoll_fd : -1;
    while (!stop.StopRequested()) {
        // The library's own deadline, the next figures and the next
        // keep-alive, whichever comes first.
        std::int64_t waitMs = -1;
        MHD_UNSIGNED_LONG_LONG libraryMs = 0;
        if (MHD_get_timeout(daemon_, &libraryMs) == MHD_YES) waitMs = static_cast<std::int64_t>(std::min<MHD_UNSIGNED_LONG_LONG>(libraryMs, INT_MAX));
        const std::int64_t nowMs = NowMs();
        const auto sooner = [&](std::int64_t atMs) {
            const std::int64_t in = std::max<std::int64_t>(atMs - nowMs, 0);
            waitMs = waitMs < 0 ? in : std::min(waitMs, in);
        };
        if (pageStreams_ > 0) sooner(nextFiguresMs_);
        for (const Stream* stream : streams_) {
            if (!stream->suspended || stream->channel < 0) continue;
            sooner(stream->lastPartMs + (stream->sent[static_cast<std::size_t>(stream->channel)] > 0
                                             ? limits_.keepAliveMs
                                             : static_cast<std::int64_t>(limits_.idleTimeoutS) * 1000));
        }
        pollfd fds[3] = {{epollFd, POLLIN, 0}, {hub_.DoorbellFd(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
        if (::poll(fds, 3, static_cast<int>(std::min<std::int64_t>(waitMs, INT_MAX))) < 0 && errno != EINTR) break;
        if ((fds[2].revents & POLLIN) != 0) break;
        if ((fds[1].revents & POLLIN) != 0) hub_.ClearDoorbell();
        const std::int64_t afterMs = NowMs();
        if (pageStreams_ > 0 && afterMs >= nextFiguresMs_) {
            RefreshFigures();
            nextFiguresMs_ = afterMs + limits_.figuresPeriodMs;
        }
        for (Stream* stream : streams_) {
            if (stream->suspended && Ready(*stream, afterMs)) {
                stream->suspended = false;
                MHD_resume_connection(stream->connection);
            }
        }
        (void)MHD_run(daemon_);
    }
    // The library must not be stopped with a connection suspended.
    stopping_ = true;
    for (Stream* stream : streams_) {
        if (stream->suspended) {
            stream->suspended = false;
            MHD_resume_connection(stream->connection);
        }
    }
    (void)MHD_run(daemon_);
}

}  // namespace vacq
