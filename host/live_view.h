#pragma once

// The live view as vacq runs it: a hub of the configuration's channels, the
// web server in front of it, and the host callbacks that feed the hub. The
// hub is attached to the callbacks while the view runs; without one they
// are the plain callbacks of vacq.

#include <cstdint>
#include <memory>
#include <string>

#include "host/live_address.h"
#include "host/live_hub.h"
#include "host/live_server.h"
#include "video_acquisition/driver.h"

namespace vacq {

class LiveView {
public:
    LiveView() = default;
    ~LiveView();  // Stop()
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // Takes the channels of the configuration the driver saved after
    // InitHardware, listens on address and attaches the hub to the
    // callbacks; prints the page's address (and a warning when it is
    // reachable from the network). False, said on the console, when it
    // cannot. Host thread.
    [[nodiscard]] bool Start(const CNode& configuration, const LiveAddress& address);
    void SetPhase(LivePhase phase);  // host thread
    // Detaches the hub and ends the server. Host thread.
    void Stop();

private:
    std::unique_ptr<LiveHub> hub_;
    std::unique_ptr<LiveServer> server_;
};

// The callbacks vacq registers with the driver.
struct HostCallbacks {
    HostDataCallback data;
    HostMessageCallback message;
    StatusTextCallback status;
};
enum class LiveUse {
    None,             // no live view
    BesideRecording,  // pictures go to the recorder and to the live view
    Alone,            // pictures go to the live view only
};
HostCallbacks CallbacksFor(LiveUse use);

// One line of the driver's trace for the attached live view. Any thread.
void OnDriverTraceLive(const std::string& text);

}  // namespace vacq
