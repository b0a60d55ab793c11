// A stand-in driver with the fourteen exports, for testing the host program
// without cameras: see fake_driver.h for what it delivers.

#include "tests/host/fake_driver.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/text.h"
#include "tests/support/jpeg_check.h"
#include "video_acquisition/driver.h"

// Plays a driver for the host: the lifecycle calls go through Enter, which shows them as status
// text and lets environment variables make them wait or fail. StartAcquisition starts two threads
// that hand pictures and groups of frames to the host's data callback side by side;
// StopAcquisition and ExitDriver wait for both. SetCallbacks has to come before StartAcquisition,
// because the threads call the data callback without checking it. The macro gives the entry points
// C linkage and default visibility, so that they can be looked up by their plain names.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace fake_driver;

HostDataCallback g_data = nullptr;
HostMessageCallback g_message = nullptr;
StatusTextCallback g_status = nullptr;
// Set by InitDriver before it reports anything, and handed back to the host with each status text
// and message.
std::int32_t g_handle = 0;
// Must be joined before it is assigned again or destroyed: std::thread ends the program if it is
// still joinable then. The same goes for the motion thread.
std::thread g_pictureThread;
std::thread g_motionThread;
int g_picturesSent = 0;  // written by the picture thread, read after its join
int g_gopsSent = 0;      // written by the motion thread, read after its join

// An unset variable gives the fallback, but text that does not start with a number gives 0 through
// atoi, so nothing is delivered from that count.
int CountFromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::atoi(text) : fallback;
}

// Whether the comma-separated list in the environment variable holds item.
bool Listed(const char* variable, const std::string& item) {
    const char* list = std::getenv(variable);
    if (list == nullptr) return false;
    // Commas at both ends make only whole items match: "1" is not found in ",10,21,". Blanks are
    // not trimmed, so "a, b" does not hold "b".
    const std::string names = std::string(",") + list + ",";
    return names.find("," + item + ",") != std::string::npos;
}

bool Fails(const char* entryPoint) { return Listed("FAKE_DRIVER_FAIL", entryPoint); }

// Ticks of 100 ns from the steady clock: nanoseconds divided by 100, so one second is 10,000,000.
// They grow steadily but are not a time of day.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count() / 100;
}

// The text lives only until the callback returns, so a host that wants to keep it has to copy it.
// Before SetCallbacks nothing is sent.
void Status(const std::string& text) {
    if (g_status == nullptr) return;
    const std::u16string wide = platform::Utf8ToUtf16(text);
    g_status(g_handle, wide.c_str());
}

void Message(std::int32_t severity, const std::string& text) {
    if (g_message == nullptr) return;
    const std::u16string wide = platform::Utf8ToUtf16(text);
    g_message(g_handle, Now(), severity, wide.c_str());
}

// Shows the call, waits as FAKE_DRIVER_WAIT says and answers as
// FAKE_DRIVER_FAIL says.
std::int32_t Enter(const char* entryPoint, char16_t* messageBuffer, const std::string& detail = "") {
    Status(std::string("fake: ") + entryPoint + (detail.empty() ? "" : " " + detail));
    if (Listed("FAKE_DRIVER_WAIT", entryPoint)) {
        // Sent just before the sleep, so that whoever watches the status knows the call is now
        // being held up.
        Status(std::string("fake: waiting in ") + entryPoint);
        std::this_thread::sleep_for(std::chrono::seconds(kWaitSeconds));
    }
    if (!Fails(entryPoint)) return VACQ_S_OK;
    // The buffer is written only on failure and stays as the caller left it on success. It may be
    // null; otherwise it must hold VACQ_MESSAGE_BUFFER_CHARS characters.
    if (messageBuffer != nullptr) {
        platform::CopyToBuffer(messageBuffer, VACQ_MESSAGE_BUFFER_CHARS,
                               platform::Utf8ToUtf16(std::string("fake failure of ") + entryPoint));
    }
    return VACQ_E_FAIL;
}

std::vector<std::uint8_t> EncodePicture(int index) {
    std::vector<std::uint8_t> rgb(kPictureWidth * kPictureHeight * 3);
    for (int y = 0; y < kPictureHeight; ++y) {
        for (int x = 0; x < kPictureWidth; ++x) {
            std::uint8_t* pixel = &rgb[static_cast<std::size_t>((y * kPictureWidth + x) * 3)];
            // The index shifts red and blue, so neighbouring pictures differ. The casts wrap at
            // 256: index 30 gives a blue of 270 - 256 = 14.
            pixel[0] = static_cast<std::uint8_t>(x * 4 + index);
            pixel[1] = static_cast<std::uint8_t>(y * 5);
            pixel[2] = static_cast<std::uint8_t>(index * 9);
        }
    }
    return testing_support::EncodeJpeg(rgb.data(), kPictureWidth, kPictureHeight, 80);
}

// The hand-off's buffers are spoilt once the call returns, as a driver that
// frees them would leave them: a host that kept a pointer records garbage.
void Spoil(std::vector<std::uint8_t>* bytes) { std::fill(bytes->begin(), bytes->end(), 0xDD); }

void DeliverPictures(int count, std::int64_t base) {
    for (int i = 0; i < count; ++i) {
        std::vector<std::uint8_t> picture = EncodePicture(i);
        // The list counts pictures from 1, so "3" enlarges the one with i == 2. The zeros are
        // added behind the encoded picture, which itself stays unchanged.
        if (Listed("FAKE_DRIVER_LARGE_PICTURES", std::to_string(i + 1))) {
            picture.resize(picture.size() + kLargePicturePadding, 0);
        }
        // Stamps are computed from the index, not read from the clock. The loop does not sleep, so
        // pictures arrive faster than their stamps suggest if the host is quick.
        std::int64_t timeStamp = base + i * kPictureStepTicks;
        std::int32_t size = static_cast<std::int32_t>(picture.size());
        g_data(kFakePicturePacketId, 1, &timeStamp, &size, picture.data());
        Spoil(&picture);
        ++g_picturesSent;
    }
    // One more picture under a packet id of its own, sent even when count is 0. It is not added to
    // g_picturesSent, so the host gets one call more than StopAcquisition reports.
    std::vector<std::uint8_t> stray = EncodePicture(0);
    std::int64_t timeStamp = base;
    std::int32_t size = static_cast<std::int32_t>(stray.size());
    g_data(kFakeUnknownPacketId, 1, &timeStamp, &size, stray.data());
}

void DeliverGroups(int count, std::int64_t base) {
    for (int g = 0; g < count; ++g) {
        std::vector<std::vector<std::uint8_t>> frames;
        std::vector<GopFrameEntry> entries;
        // The size given to the host counts 4 bytes for the group and 4 for each frame besides its
        // data, not the size of the structs. Frames of 10, 20 and 30 bytes would give 4 + 14 + 24
        // + 34 = 76.
        std::int32_t size = 4;
        for (int f = 0; f < kFramesPerGop; ++f) frames.push_back(GopFrame(g, f));
        // Runs after all frames are in place, because the entries point into them; the frames must
        // not be resized until the callback has returned.
        for (auto& frame : frames) {
            entries.push_back({static_cast<std::int32_t>(frame.size()), frame.data()});
            size += 4 + static_cast<std::int32_t>(frame.size());
        }
        GopDescriptor descriptor{kFramesPerGop, entries.data()};
        std::int64_t timeStamp = base + g * kGopStepTicks;
        // Passes the address of the descriptor, where pictures pass their bytes directly. The
        // descriptor and its entries last only for this turn of the loop.
        g_data(kFakeMotionPacketId, 1, &timeStamp, &size, &descriptor);
        for (auto& frame : frames) Spoil(&frame);
        ++g_gopsSent;
    }
}

// The joinable checks allow repeated calls, such as StopAcquisition followed by ExitDriver. Once
// the threads are joined, their counters can be read without a lock.
void JoinDeliveries() {
    if (g_pictureThread.joinable()) g_pictureThread.join();
    if (g_motionThread.joinable()) g_motionThread.join();
}

}  // namespace

FAKE_EXPORT std::int32_t SetCallbacks(HostDataCallback data, HostMessageCallback message,
                                      StatusTextCallback status, std::intptr_t) {
    g_data = data;
    g_message = message;
    g_status = status;
    return VACQ_S_OK;
}

FAKE_EXPORT std::int32_t InitDriver(std::int32_t handle, const char16_t* libraryText,
                                    char16_t* messageBuffer) {
    g_handle = handle;
    const std::string text =
        libraryText != nullptr ? platform::Utf16ToUtf8(libraryText) : std::string("(null)");
    return Enter("InitDriver", messageBuffer, text);
}

// Waits for the deliveries before anything else, so that no data callback runs after the return,
// even if the host skipped StopAcquisition or the call is set to fail.
FAKE_EXPORT std::int32_t ExitDriver(char16_t* messageBuffer) {
    JoinDeliveries();
    return Enter("ExitDriver", messageBuffer);
}

FAKE_EXPORT std::int32_t DetectHardware(const char16_t*, char16_t* messageBuffer) {
    return Enter("DetectHardware", messageBuffer);
}

FAKE_EXPORT std::int32_t InitHardware(const char16_t*, char16_t* messageBuffer) {
    return Enter("InitHardware", messageBuffer);
}

FAKE_EXPORT std::int32_t ResetHardware(const char16_t*, char16_t* messageBuffer) {
    return Enter("ResetHardware", messageBuffer);
}

FAKE_EXPORT std::int32_t SyncHardware(const char16_t*, char16_t* messageBuffer) {
    return Enter("SyncHardware", messageBuffer);
}

FAKE_EXPORT std::int32_t PrepareAcquisition(char16_t* messageBuffer) {
    return Enter("PrepareAcquisition", messageBuffer);
}

FAKE_EXPORT std::int32_t StartAcquisition(char16_t* messageBuffer) {
    const std::int32_t result = Enter("StartAcquisition", messageBuffer);
    if (result != VACQ_S_OK) return result;
    Message(MS_ERROR, "fake: an error");
    Message(MS_WARNING, "fake: a warning");
    Message(MS_INFORMATION, "fake: a note");
    // Covers a second start without a stop in between: the old threads must be done before their
    // objects are assigned and the counters reset.
    JoinDeliveries();
    // A foreign file planted where the host will write, before anything
    // is delivered: "LINK:TARGET" makes LINK a symbolic link to TARGET.
    if (const char* plant = std::getenv("FAKE_DRIVER_PLANT_LINK")) {
        const std::string text = plant;
        // Splits at the first colon, so the target may contain colons but the link's own path may
        // not. If the link cannot be made, an error message is sent and the acquisition still
        // starts.
        const std::size_t colon = text.find(':');
        if (colon == std::string::npos ||
            ::symlink(text.substr(colon + 1).c_str(), text.substr(0, colon).c_str()) != 0) {
            Message(MS_ERROR, "fake: cannot plant the link " + text);
        }
    }
    g_picturesSent = 0;
    g_gopsSent = 0;
    // One base for both threads, so the stamps of pictures and groups start from the same moment.
    const std::int64_t base = Now();
    g_pictureThread = std::thread(DeliverPictures, CountFromEnvironment("FAKE_DRIVER_PICTURES", 20), base);
    g_motionThread = std::thread(DeliverGroups, CountFromEnvironment("FAKE_DRIVER_GOPS", 5), base);
    return VACQ_S_OK;
}

// Lets the threads deliver everything instead of cutting them short, so a data callback must not
// itself wait for this call to return. The totals are reported before Enter and thus also when the
// call is set to fail.
FAKE_EXPORT std::int32_t StopAcquisition(char16_t* messageBuffer) {
    JoinDeliveries();
    Message(MS_INFORMATION, "fake: delivered " + std::to_string(g_picturesSent) + " pictures and " +
                                std::to_string(g_gopsSent) + " groups");
    return Enter("StopAcquisition", messageBuffer);
}

FAKE_EXPORT std::int32_t FinishAcquisition(char16_t* messageBuffer) {
    return Enter("FinishAcquisition", messageBuffer);
}

// Like the two calls below, refuses without a status text and whatever the environment variables
// say.
FAKE_EXPORT std::int32_t GetPacketValue(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
    return VACQ_E_FAIL;
}

FAKE_EXPORT std::int32_t SetPacketValue(std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                        std::int32_t) {
    return VACQ_E_FAIL;
}

FAKE_EXPORT std::int32_t ExecuteCommand(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
    return VACQ_E_FAIL;
}
