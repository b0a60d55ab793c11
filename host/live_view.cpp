#include "host/live_view.h"

#include <shared_mutex>

#include "host/console.h"
#include "host/recorder.h"
#include "platform/text.h"

namespace vacq {
namespace {

std::shared_mutex g_hubMutex;
LiveHub* g_hub = nullptr;  // guarded by g_hubMutex

void AttachHub(LiveHub* hub) {
    std::unique_lock lock(g_hubMutex);
    g_hub = hub;
}

std::string Utf8(const char16_t* text) {
    return text == nullptr ? std::string()
                           : platform::Utf16ToUtf8(std::u16string_view(text, platform::Utf16Length(text)));
}

void OfferToHub(std::int32_t packetId, const std::int64_t* timeStamp, const std::int32_t* dataSize,
                const void* data) {
    std::shared_lock lock(g_hubMutex);
    if (g_hub != nullptr) g_hub->Offer(packetId, timeStamp, dataSize, data);
}

// The recorder first: the live view never delays what is recorded.
std::int32_t OnHostDataRecordedAndLive(std::int32_t packetId, std::int32_t sampleCount, std::int64_t* timeStamp,
                                       std::int32_t* dataSize, void* data) {
    const std::int32_t result = OnHostData(packetId, sampleCount, timeStamp, dataSize, data);
    OfferToHub(packetId, timeStamp, dataSize, data);
    return result;
}

std::int32_t OnHostDataLive(std::int32_t packetId, std::int32_t, std::int64_t* timeStamp, std::int32_t* dataSize,
                            void* data) {
    OfferToHub(packetId, timeStamp, dataSize, data);
    return 0;
}

std::int32_t OnHostMessageLive(std::int32_t driverHandle, std::int64_t timeStamp, std::int32_t severity,
                               const char16_t* text) {
    const std::int32_t result = OnHostMessage(driverHandle, timeStamp, severity, text);
    try {
        std::shared_lock lock(g_hubMutex);
        if (g_hub != nullptr) g_hub->OnMessage(timeStamp, severity, Utf8(text));
    } catch (...) {
        // Nothing may escape into the driver's thread.
    }
    return result;
}

std::int32_t OnStatusTextLive(std::int32_t driverHandle, const char16_t* text) {
    const std::int32_t result = OnStatusText(driverHandle, text);
    try {
        std::shared_lock lock(g_hubMutex);
        if (g_hub != nullptr) g_hub->OnStatusText(Utf8(text));
    } catch (...) {
    }
    return result;
}

}  // namespace

LiveView::~LiveView() { Stop(); }

bool LiveView::Start(const CNode& configuration, const LiveAddress& address) {
    hub_ = std::make_unique<LiveHub>(LiveChannelsOf(configuration));
    server_ = std::make_unique<LiveServer>(*hub_);
    std::string error;
    if (!hub_->Start()) {
        PrintError("cannot start the live view: no thread for the key frames");
        Stop();
        return false;
    }
    if (!server_->Start(address, &error)) {
        PrintError("cannot start the live view: " + error);
        Stop();
        return false;
    }
    AttachHub(hub_.get());
    const LiveLimits limits;
    if (address.Loopback()) {
        PrintLine("live view: " + server_->Url() + " (this machine only; at most " +
                  std::to_string(limits.maxClients) + " clients)");
    } else {
        const std::string where = address.address == 0 ? "every address of this machine, port " +
                                                              std::to_string(server_->Port())
                                                        : server_->Url();
        PrintLine("live view: " + server_->Url() + " (at most " + std::to_string(limits.maxClients) + " clients)");
        PrintError("warning: the live view is reachable from the network (" + where +
                   "): anyone who can reach it can watch the cameras; it has no password");
    }
    return true;
}

void LiveView::SetPhase(LivePhase phase) {
    if (hub_) hub_->SetPhase(phase);
}

void LiveView::Stop() {
    AttachHub(nullptr);
    if (server_) server_->Stop();
    if (hub_) hub_->Stop();
    server_.reset();
    hub_.reset();
}

HostCallbacks CallbacksFor(LiveUse use) {
    switch (use) {
        case LiveUse::None: return {&OnHostData, &OnHostMessage, &OnStatusText};
        case LiveUse::BesideRecording: return {&OnHostDataRecordedAndLive, &OnHostMessageLive, &OnStatusTextLive};
        case LiveUse::Alone: return {&OnHostDataLive, &OnHostMessageLive, &OnStatusTextLive};
    }
    return {&OnHostData, &OnHostMessage, &OnStatusText};
}

void OnDriverTraceLive(const std::string& text) {
    std::shared_lock lock(g_hubMutex);
    if (g_hub != nullptr) g_hub->OnDriverTrace(text);
}

}  // namespace vacq
