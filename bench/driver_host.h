#pragma once

// The IP camera benchmarks' host: the built driver loaded as a host loads it
// (dlopen, the fourteen exports), a configuration of IP camera systems, and
// callbacks that count what arrives, with the time of arrival. Besides, the
// sink statistics the driver traces, FFmpeg's own complaints, and CPU times
// of this process and of peer processes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/driver_library.h"

namespace bench {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kPicture = 4098;
constexpr std::int32_t kMotion = 4100;

// One IP camera system of the configuration: one connector, one channel.
struct CameraConfig {
    int id = 0;                   // packet id of the channel's hand-offs
    int transport = 1;            // 0 TCP, 1 UDP
    std::uint16_t port = 0;
    std::string accessName = {};  // RTSP path without the leading slash; empty: plain TCP/UDP
    std::int32_t dataType = kPicture;
    double sampleRate = 25.0;
    int gopSize = 25;
    int timeStamps = -1;          // channel parameter "timeStamps"; -1: not written
    bool authentication = false;  // the system's login, sent to RTSP cameras
    std::string login = {};
    std::string password = {};
};

// Writes the configuration file and returns its path as UTF-16.
std::u16string WriteConfiguration(const std::string& path, const std::vector<CameraConfig>& cameras);

// One hand-off as the host saw it.
struct Arrival {
    Clock::time_point at;
    std::int32_t packetId;
    std::int32_t frames;  // 1 for a picture, the group's frame count for a group
    std::int32_t bytes;   // the hand-off's data size
    std::int64_t stamp;   // the driver's time stamp, 100 ns ticks
};

// Sink statistics as traced at the finish, summed over the channels.
struct SinkTotals {
    std::int64_t received = 0;
    std::int64_t transmitted = 0;
    std::int64_t dropped = 0;        // all drops, those before the start and after the stop too
    std::int64_t droppedTooBig = 0;  // pictures above the channel's size, replaced
    std::int64_t corrupt = 0;
    int channels = 0;
};

// The host. Only one exists at a time (the callbacks are plain functions).
class DriverHost {
public:
    DriverHost();
    ~DriverHost();

    // Loads the driver, registers the callbacks and calls InitDriver. False
    // with a message on stderr when that fails.
    bool Open(const std::string& driverPath);
    // ExitDriver (the library stays loaded, as a host keeps it).
    void Close();

    const vacq::DriverEntryPoints& Api() const { return library_.Api(); }
    char16_t* Buffer() { return buffer_; }
    // Calls an entry point and says on stderr when it fails.
    bool Call(const char* what, std::int32_t result);

    // Hand-offs of these packet ids carry a group of pictures (replaces
    // the earlier list).
    void ExpectMotion(std::vector<std::int32_t> packetIds);
    // Receives every picture's bytes on the calling (driver's) thread.
    // The arguments: packet id, arrival, the driver's stamp, data, size.
    using PictureObserver =
        std::function<void(std::int32_t, Clock::time_point, std::int64_t, const std::uint8_t*, std::int32_t)>;
    void SetPictureObserver(PictureObserver f);

    std::vector<Arrival> TakeArrivals();
    SinkTotals TakeSinkTotals();
    // Trace lines and FFmpeg log lines of warning level or worse, counted by
    // a short key ("Video stream lost", "Circular buffer overrun", ...).
    std::map<std::string, int> TakeComplaints();
    int ErrorMessages() const { return errorMessages_; }
    // The channels' trace lines about their time stamps (the model's summary
    // at the finish, re-anchors, the sender clock), in order.
    std::vector<std::string> TakeStampTraces();

private:
    static std::int32_t OnData(std::int32_t packetId, std::int32_t sampleCount, std::int64_t* timeStamp,
                               std::int32_t* dataSize, void* data);
    static std::int32_t OnMessage(std::int32_t handle, std::int64_t timeStamp, std::int32_t severity,
                                  const char16_t* text);
    static std::int32_t OnStatus(std::int32_t handle, const char16_t* text);

    vacq::DriverLibrary library_;
    bool loaded_ = false;
    bool open_ = false;
    char16_t buffer_[VACQ_MESSAGE_BUFFER_CHARS] = {};
    std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    std::vector<std::int32_t> motionIds_;
    PictureObserver pictureObserver_;
    std::vector<std::string> stampTraces_;
    SinkTotals sinkTotals_;
    std::map<std::string, int> complaints_;
    int errorMessages_ = 0;
};

// CPU time (user + system) of this process so far, in seconds.
double ProcessCpuSeconds();
// CPU time (user + system) of process pid so far, in seconds; -1 when gone.
double ProcessCpuSeconds(int pid);
// The three load averages as text.
std::string LoadAverage();

}  // namespace bench
