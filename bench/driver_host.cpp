/*
 * Runs a loaded driver library as its host and gathers what comes out of it. Data reaches a
 * DriverHost through the driver's callbacks, the trace observer and FFmpeg's log callback; they
 * add to lists and totals under mutex_, and the Take methods hand these over and leave them empty.
 * The order is construct, Open, entry-point calls, Close; a later Open starts the same library
 * again. The free functions write the configuration and read CPU times and load from the system.
 */
#include "bench/driver_host.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/text.h"
#include "quorapi/testing.h"
#include "video_acquisition/driver.h"

extern "C" {
#include <libavutil/log.h>
}

namespace bench {
namespace {

// Guards g_host, the way from the plain callback functions to the object. Where both locks are
// needed this one is taken before the host's mutex_; the other order could deadlock.
std::mutex g_hostMutex;
DriverHost* g_host = nullptr;

// Digits and names vary from line to line; what is left names the complaint.
std::string ComplaintKey(std::string text) {
    // "Camera 12: lost 340 bytes" becomes "lost # bytes". A first colon at position 48 or later is
    // taken as part of the message, and a line that begins with a quote keeps its whole text.
    if (const auto colon = text.find(": "); colon != std::string::npos && text[0] != '\'') {
        // "<node name>: what" -> "what"
        if (colon < 48) text = text.substr(colon + 2);
    }
    std::string key;
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            // A run of digits gives a single #, so 7 and 1234 lead to the same key.
            if (key.empty() || key.back() != '#') key += '#';
        } else if (c != '\n') {
            key += c;
        }
    }
    if (key.size() > 70) key.resize(70);
    return key;
}

}  // namespace

std::u16string WriteConfiguration(const std::string& path, const std::vector<CameraConfig>& cameras) {
    std::ofstream file(path);
    file << "<?xml version=\"1.0\"?>\n<Configuration driver=\"" << VACQ_DRIVER_IDENTITY_GUID << "\">\n";
    auto parameter = [&](const std::string& name, const char* type, const std::string& value) {
        file << "<Parameter name=\"" << name << "\" type=\"" << type << "\" value=\"" << value << "\"/>\n";
    };
    for (const CameraConfig& c : cameras) {
        const std::string name = "Camera " + std::to_string(c.id);
        // The system and connector ids are derived from the channel's: camera 600 gets system
        // 1600, connector 2600 and packet 600.
        file << "<System type=\"16\" subtype=\"3\" id=\"" << c.id + 1000 << "\" name=\"" << name
             << "\" active=\"1\">\n";
        parameter("ipAddress", "VT_UI4", "2130706433");  // 127.0.0.1
        if (c.authentication) {
            parameter("enableAuthentication", "VT_BOOL", "-1");
            parameter("loginName", "VT_BSTR", c.login);
            parameter("password", "VT_BSTR", c.password);
        }
        file << "<Connector type=\"21\" subtype=\"3\" id=\"" << c.id + 2000 << "\" name=\"" << name
             << " stream\" active=\"1\">\n";
        parameter("transportProtocol", "VT_UI2", std::to_string(c.transport));
        parameter("portNumber", "VT_UI2", std::to_string(c.port));
        if (!c.accessName.empty()) parameter("accessName", "VT_BSTR", c.accessName);
        char rate[32];
        std::snprintf(rate, sizeof rate, "%g", c.sampleRate);
        file << "<Packet type=\"48\" subtype=\"2\" id=\"" << c.id << "\" name=\"" << name
             << " video\" active=\"1\" sampleRate=\"" << rate << "\" dataType=\"" << c.dataType << "\">\n";
        parameter("gopSize", "VT_UI4", std::to_string(c.gopSize));
        if (c.timeStamps >= 0) parameter("timeStamps", "VT_UI1", std::to_string(c.timeStamps));
        file << "</Packet>\n</Connector>\n</System>\n";
    }
    file << "</Configuration>\n";
    return platform::Utf8ToUtf16(path);
}

DriverHost::DriverHost() {
    {
        std::lock_guard hostLock(g_hostMutex);
        // Set before the hooks are installed, so that an early log line already finds its host.
        g_host = this;
    }
    // The statistics are parsed out of the driver's trace text, so these patterns must follow its
    // wording. A line that no longer matches falls through to the later branches and leaves its
    // total unchanged. Each matching line is one channel's, hence the sums.
    quorapi::SetTraceObserver([this](quorapi::TraceLevel level, const std::string&, const std::string& text) {
        long long received = 0, transmitted = 0, dropped = 0;
        long long key = 0, null = 0, corrupt = 0, tooBig = 0;
        std::lock_guard lock(mutex_);
        if (const auto at = text.find("' received "); at != std::string::npos &&
            std::sscanf(text.c_str() + at, "' received %lld - transmitted %lld - dropped total %lld", &received,
                        &transmitted, &dropped) == 3) {
            sinkTotals_.received += received;
            sinkTotals_.transmitted += transmitted;
            sinkTotals_.dropped += dropped;
            ++sinkTotals_.channels;
        } else if (const auto split = text.find("' dropped: too big ("); split != std::string::npos &&
                   std::sscanf(text.c_str() + split, "' dropped: too big (> %lld Byte) %lld", &key, &tooBig) == 2) {
            // Here key only takes up the size limit, which is not used: "(> 500000 Byte) 3" adds
            // 3.
            sinkTotals_.droppedTooBig += tooBig;
        } else if (const auto flags = text.find("' packet flags: "); flags != std::string::npos &&
                   std::sscanf(text.c_str() + flags, "' packet flags: key frame %lld - null %lld - corrupt %lld",
                               &key, &null, &corrupt) == 3) {
            sinkTotals_.corrupt += corrupt;
        } else if (text.find("' time stamps: ") != std::string::npos ||
                   text.find("stamps re-anchored") != std::string::npos ||
                   text.find("sender clock") != std::string::npos) {
            stampTraces_.push_back(text);
        } else if (level != quorapi::TraceLevel::Information || text.find("could not be stopped") != std::string::npos) {
            ++complaints_["trace: " + ComplaintKey(text)];
        }
    });
    av_log_set_callback([](void* object, int level, const char* format, va_list args) {
        // FFmpeg's level numbers grow with verbosity, so this drops information and debug lines.
        // The level set with av_log_set_level is applied by FFmpeg's default callback and has no
        // effect on this one.
        if (level > AV_LOG_WARNING) return;
        char line[512];
        int prefix = 1;
        av_log_format_line2(object, level, format, args, line, sizeof line, &prefix);
        std::lock_guard hostLock(g_hostMutex);
        if (g_host == nullptr) return;
        std::lock_guard lock(g_host->mutex_);
        // "[h264 @ 0x55d0...] text": the object's address says nothing.
        std::string text = line;
        if (const auto close = text.find("] "); text.starts_with("[") && close != std::string::npos) {
            const auto at = text.find(" @ ");
            // For "[h264 @ 0x55d0] text" this gives "h264". Without " @ " the closing bracket ends
            // the name.
            const std::string object = text.substr(1, (at < close ? at : close) - 1);
            text = object + " " + ComplaintKey(text.substr(close + 2));
        } else {
            text = ComplaintKey(text);
        }
        ++g_host->complaints_["ffmpeg: " + text];
    });
}

DriverHost::~DriverHost() {
    // Comes first so that what the driver says while ending is still collected. The two hooks go
    // next, before the members they write to are destroyed.
    Close();
    av_log_set_callback(av_log_default_callback);
    quorapi::SetTraceObserver({});
    std::lock_guard hostLock(g_hostMutex);
    g_host = nullptr;
}

bool DriverHost::Open(const std::string& driverPath) {
    // The library is loaded once; later calls only register the callbacks and start the driver
    // again. Registration comes before InitDriver, so its messages are received too.
    if (!loaded_) {
        std::string error;
        if (!library_.Load(driverPath, &error)) {
            std::fprintf(stderr, "cannot load the driver %s: %s\n", driverPath.c_str(), error.c_str());
            return false;
        }
        loaded_ = true;
    }
    Api().SetCallbacks(&OnData, &OnMessage, &OnStatus, 0);
    if (!Call("InitDriver", Api().InitDriver(1, u"trace=none", buffer_))) return false;
    open_ = true;
    return true;
}

void DriverHost::Close() {
    if (open_) (void)Api().ExitDriver(buffer_);
    open_ = false;
}

// The entry point has already run when this is entered, as it is evaluated as the argument, so
// buffer_ holds the text of that very call. Negative results are failures.
bool DriverHost::Call(const char* what, std::int32_t result) {
    if (result >= 0) return true;
    std::fprintf(stderr, "%s failed: 0x%X %s\n", what, static_cast<unsigned>(result),
                 platform::Utf16ToUtf8(buffer_).c_str());
    return false;
}

void DriverHost::ExpectMotion(std::vector<std::int32_t> packetIds) {
    std::lock_guard lock(mutex_);
    motionIds_ = std::move(packetIds);
}

void DriverHost::SetPictureObserver(PictureObserver f) {
    std::lock_guard lock(mutex_);
    pictureObserver_ = std::move(f);
}

std::vector<Arrival> DriverHost::TakeArrivals() {
    std::lock_guard lock(mutex_);
    // Returns what was gathered and leaves an empty list, so each call covers the time since the
    // last one.
    return std::exchange(arrivals_, {});
}

SinkTotals DriverHost::TakeSinkTotals() {
    std::lock_guard lock(mutex_);
    return std::exchange(sinkTotals_, {});
}

std::vector<std::string> DriverHost::TakeStampTraces() {
    std::lock_guard lock(mutex_);
    return std::exchange(stampTraces_, {});
}

std::map<std::string, int> DriverHost::TakeComplaints() {
    std::lock_guard lock(mutex_);
    return std::exchange(complaints_, {});
}

std::int32_t DriverHost::OnData(std::int32_t packetId, std::int32_t, std::int64_t* timeStamp, std::int32_t* dataSize,
                                void* data) {
    // Taken before any lock, so that waiting for another thread does not count as delay of the
    // picture.
    const Clock::time_point now = Clock::now();
    // Held while the observer runs as well, so the host cannot go away meanwhile. An observer must
    // therefore not log through FFmpeg on this thread: the log callback takes the same lock.
    std::lock_guard hostLock(g_hostMutex);
    if (g_host == nullptr) return 0;
    DriverHost& self = *g_host;
    std::unique_lock lock(self.mutex_);
    const bool motion =
        std::find(self.motionIds_.begin(), self.motionIds_.end(), packetId) != self.motionIds_.end();
    std::int32_t frames = 1;
    if (motion && data != nullptr) frames = static_cast<const GopDescriptor*>(data)->frameCount;
    const std::int64_t stamp = timeStamp != nullptr ? *timeStamp : 0;
    self.arrivals_.push_back({now, packetId, frames, dataSize != nullptr ? *dataSize : 0, stamp});
    // Copied so that it can be called after mutex_ is released, even if SetPictureObserver
    // replaces it at that moment.
    auto observer = self.pictureObserver_;
    lock.unlock();
    if (!motion && observer && data != nullptr && dataSize != nullptr) {
        observer(packetId, now, stamp, static_cast<const std::uint8_t*>(data), *dataSize);
    }
    return 0;
}

std::int32_t DriverHost::OnMessage(std::int32_t, std::int64_t, std::int32_t severity, const char16_t* text) {
    std::lock_guard hostLock(g_hostMutex);
    if (g_host == nullptr) return 0;
    std::lock_guard lock(g_host->mutex_);
    // Errors are counted apart from the complaints, so a caller can compare ErrorMessages() before
    // and after a call that returned success.
    if (severity == MS_ERROR) ++g_host->errorMessages_;
    ++g_host->complaints_["message: " + ComplaintKey(text ? platform::Utf16ToUtf8(text) : std::string())];
    return 0;
}

std::int32_t DriverHost::OnStatus(std::int32_t, const char16_t*) { return 0; }

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double ProcessCpuSeconds(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!file || !std::getline(file, text)) return -1.0;
    // Fields after the command name (which may hold blanks) in parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1.0;
    // Skips the parenthesis and the blank after it, so the first field read is number 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {  // field 3 is the state
        // Fields 14 and 15 are user and system time in clock ticks: at 100 ticks per second, 250
        // and 50 make 3.0 s.
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string a, b, c;
    file >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace bench
