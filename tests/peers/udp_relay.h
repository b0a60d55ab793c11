#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace peers {

// What the relay does to the datagrams it passes on. Shares are from 0 to 1
// and drawn for every datagram on its own.
struct RelayFaults {
    double loss = 0.0;       // dropped
    double duplicate = 0.0;  // sent twice
    double reorder = 0.0;    // held back and sent after the next one
    double damage = 0.0;     // damageBits bits flipped (never in the first 4 bytes)
    int damageBits = 4;
    double truncate = 0.0;   // cut to a random shorter length
    int delayMs = 0;         // every datagram sent this much later
};

// What the relay did, since its start.
struct RelayCounts {
    std::int64_t received = 0;
    std::int64_t sent = 0;
    std::int64_t lost = 0;
    std::int64_t duplicated = 0;
    std::int64_t reordered = 0;
    std::int64_t damaged = 0;
    std::int64_t truncated = 0;
};

// A loopback UDP relay between a camera and the reader: it receives on
// 127.0.0.1:Port() and sends every datagram to 127.0.0.1:target from a
// socket bound to `fromAddress` (a 127.x.y.z address: a second sender on
// loopback has one of its own), applying the faults set now. Random choices
// come from a fixed seed, so a run is repeatable as far as timing allows.
//
// Start/Stop from one thread; SetFaults and Counts from any.
class UdpRelay {
public:
    explicit UdpRelay(std::uint16_t target, std::string fromAddress = "127.0.0.1", unsigned seed = 17);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    void Start();
    void Stop();
    std::uint16_t Port() const { return port_; }
    void SetFaults(const RelayFaults& faults);
    RelayCounts Counts() const;

private:
    void Run();

    std::uint16_t target_;
    std::string fromAddress_;
    unsigned seed_;
    std::uint16_t port_ = 0;
    int in_ = -1;
    int out_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    RelayFaults faults_;  // guarded by mutex_
    RelayCounts counts_;  // guarded by mutex_
    std::thread thread_;
};

// Sends datagrams to 127.0.0.1:port from fromAddress: `count` of them, each
// the given bytes, `intervalMs` apart. For a sender that is not the camera.
void SendDatagrams(std::uint16_t port, const std::string& fromAddress, const std::string& bytes, int count,
                   int intervalMs);

// Sends the file's bytes to 127.0.0.1:port from fromAddress in datagrams of
// 1316 bytes (seven MPEG-TS packets), from its start again at its end, each
// with `bits` bits flipped at random outside its first 4 bytes, `intervalMs`
// apart, for `durationMs`. Returns the datagrams sent.
int SendDamagedFile(std::uint16_t port, const std::string& fromAddress, const std::string& path, int bits,
                    int intervalMs, int durationMs, unsigned seed = 17);

}  // namespace peers
