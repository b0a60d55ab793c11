#pragma once

// The web server of the live view, on libmicrohttpd. One thread of ours runs
// the library's event loop (epoll) for every connection: sockets never block
// it, so a client that reads slowly or not at all holds nothing but its own
// connection. Paths (nothing on the server reads a file):
//
//   /             the page, one file served from memory
//   /live         every channel's pictures and the figures, as one
//                 multipart stream that the page reads
//   /stream/ID    one channel's pictures as multipart/x-mixed-replace
//                 (Motion JPEG that a browser or a player shows by itself)
//   /figures      the figures alone, as JSON
//
// A stream always sends the latest picture of a channel once the one before
// has gone out whole: a slow client skips pictures, a fast one gets them
// all, and the data callback never waits for either. While a stream has
// nothing to send its connection is suspended (no polling); the hub's
// doorbell wakes the loop when a picture arrives.
//
// Limits: at most maxClients addresses with streams open and
// maxStreamsPerClient streams per address; a stream beyond them is refused
// with 503 and a line saying why. Beyond maxConnections (in all, or per
// address) the library closes new connections at once; a connection that
// sends no request within idleTimeoutS is closed. On a loopback address the
// server answers only requests whose Host is a loopback name, so that a web
// site cannot reach it through a name of its own that points here.
//
// Threads: Start, Stop on the host thread; Port, Url and Counts from any
// thread; everything else on the server's thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "host/live_address.h"
#include "host/live_hub.h"
#include "platform/unique_fd.h"
#include "platform/win32/worker.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace vacq {

struct LiveLimits {
    int maxClients = 8;              // addresses with a stream open
    int maxStreamsPerClient = 4;     // a page needs one
    unsigned maxConnections = 128;
    unsigned maxConnectionsPerClient = 64;
    unsigned idleTimeoutS = 10;      // a connection without a request or a read for this long is closed
    int figuresPeriodMs = 1000;      // the page's figures are sent this often
    int keepAliveMs = 2000;          // a one-channel stream with nothing new repeats its picture
};

class LiveServer {
public:
    explicit LiveServer(LiveHub& hub, LiveLimits limits = {});
    ~LiveServer();  // Stop()
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    // Listens on address and starts the server's thread. False with the
    // reason in error (the address in use, for one).
    [[nodiscard]] bool Start(const LiveAddress& address, std::string* error);
    // Ends every stream and connection and the thread.
    void Stop();

    std::uint16_t Port() const { return port_.load(); }
    // "http://ADDRESS:PORT/"
    std::string Url() const;

    struct Counts {
        int streams = 0;          // open now
        int clients = 0;          // addresses with a stream open now
        std::uint64_t refused = 0;  // streams refused by the limits
        std::uint64_t requests = 0;
    };
    Counts GetCounts() const;

private:
    struct Stream;
    friend struct LiveServerCallbacks;  // the library's callbacks, server thread

    void Loop(const platform::StopToken& stop);  // server thread
    // Queues the answer to one request; false when the library refused it.
    bool Answer(MHD_Connection* connection, const std::string& url);
    bool OpenStream(MHD_Connection* connection, int channel);
    // Bytes of the stream's parts for the library; 0 after suspending it.
    long Read(Stream& stream, char* buffer, std::size_t max);
    void Close(Stream* stream);
    bool HostAllowed(const char* host) const;
    void RefreshFigures();
    bool Ready(const Stream& stream, std::int64_t nowMs) const;
    bool NextPart(Stream& stream, std::int64_t nowMs);

    LiveHub& hub_;
    const LiveLimits limits_;
    LiveAddress address_;
    std::atomic<std::uint16_t> port_{0};
    MHD_Daemon* daemon_ = nullptr;  // host thread starts and stops; the server thread runs it
    platform::UniqueFd stopFd_;
    platform::Worker worker_;

    // Server thread only.
    std::set<Stream*> streams_;
    std::map<std::string, int> streamsPerClient_;
    int pageStreams_ = 0;
    bool stopping_ = false;
    std::shared_ptr<const std::string> figures_;
    std::uint64_t figuresSequence_ = 0;
    std::int64_t nextFiguresMs_ = 0;

    // Copies for Counts.
    std::atomic<int> streamCount_{0};
    std::atomic<int> clientCount_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> requests_{0};
};

// The page (HTML, its style and its script in one file).
extern const char* const kLivePage;

}  // namespace vacq
