/*
 * Runs Chromium as a child process and exchanges NUL-terminated JSON messages with it over two
 * pipes. Open comes first: it makes the pipes, starts the browser and stores the session id that
 * later page commands carry. Call, Evaluate and both Screenshot overloads go through Command,
 * which numbers a message, passes it to Send and lets Receive wait for the answer with that
 * number. Nothing is locked, so one object serves one thread at a time.
 */
#include "tests/host/headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace live_test {

using nlohmann::json;

HeadlessBrowser::HeadlessBrowser(std::string profileDir) : profileDir_(std::move(profileDir)) {}

HeadlessBrowser::~HeadlessBrowser() {
    if (toBrowser_ >= 0) ::close(toBrowser_);
    if (fromBrowser_ >= 0) ::close(fromBrowser_);
    // Without a child pid_ is -1, and kill(-pid_) would then signal process 1. The waitpid reaps
    // the killed child so that no zombie stays behind.
    if (pid_ > 0) {
        // Its own process group: the renderers and helpers go with it.
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// The log lies beside the profile folder, not in it. A missing file gives an empty string.
std::string HeadlessBrowser::Log() const {
    std::ifstream file(profileDir_ + ".log");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool HeadlessBrowser::Open(const std::string& url, int width, int height, std::string* error) {
    int commands[2];  // we write, the browser reads on its fd 3
    int answers[2];   // the browser writes on its fd 4, we read
    // Close-on-exec keeps our ends out of the browser; the copies dup2 makes on 3 and 4 lack the
    // flag and survive execv.
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
        *error = "pipe2 failed";
        return false;
    }
    const std::string log = profileDir_ + ".log";
    std::vector<std::string> arguments = {
        kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + profileDir_, "--remote-debugging-pipe",
        "--window-size=" + std::to_string(width) + "," + std::to_string(height), "about:blank"};
    // These pointers lead into the strings of arguments, which must stay unchanged until execv.
    // Building them before the fork keeps allocation out of the child, where the heap's lock may
    // be held by a thread that no longer exists.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only calls that are safe after a fork of a process with threads.
        ::setpgid(0, 0);
        // Out of the way first, so that neither end already sits on 3 or 4.
        const int reads = ::fcntl(commands[0], F_DUPFD, 10);
        const int writes = ::fcntl(answers[1], F_DUPFD, 10);
        ::dup2(reads, 3);
        ::dup2(writes, 4);
        const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(nullFd, 0);
        ::dup2(nullFd, 1);
        ::dup2(logFd, 2);
        ::execv(kChromium, argv.data());
        ::_exit(127);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    // Stored before the fork's result is checked, so that the destructor closes both even when the
    // fork failed.
    toBrowser_ = commands[1];
    fromBrowser_ = answers[0];
    if (pid_ < 0) {
        *error = "fork failed";
        return false;
    }
    // Sent to the browser itself, as no page session exists yet. The longer limit also covers the
    // browser's start.
    const json targets = Command("Target.getTargets", json::object(), false, error, std::chrono::seconds(30));
    if (targets.is_null()) return false;
    std::string targetId;
    for (const json& target : targets["targetInfos"]) {
        if (target["type"] == "page") targetId = target["targetId"];
    }
    if (targetId.empty()) {
        *error = "the browser has no page";
        return false;
    }
    // With flatten, page commands travel on the same pipes and are told apart only by their
    // sessionId field.
    const json attached = Command("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, false, error,
                                  std::chrono::seconds(15));
    if (attached.is_null()) return false;
    sessionId_ = attached["sessionId"];
    // True means that the navigation was answered, not that the page has finished loading.
    return !Call("Page.navigate", {{"url", url}}, error).is_null();
}

bool HeadlessBrowser::Send(const json& message, std::string* error) {
    const std::string text = message.dump() + std::string(1, '\0');
    std::size_t done = 0;
    // A pipe may take only part of a long message, so the rest is offered again.
    while (done < text.size()) {
        const ssize_t written = ::write(toBrowser_, text.data() + done, text.size() - done);
        if (written <= 0) {
            *error = "the browser's pipe is closed";
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// The deadline is a fixed moment, so a stream of events can't prolong the wait. Bytes after the
// last NUL stay in received_ for the next read or call.
json HeadlessBrowser::Receive(int id, std::chrono::steady_clock::time_point deadline, std::string* error) {
    for (;;) {
        // Whole messages end with a NUL; events between them are passed over.
        std::size_t end;
        while ((end = received_.find('\0')) != std::string::npos) {
            const std::string text = received_.substr(0, end);
            received_.erase(0, end + 1);
            json message = json::parse(text, nullptr, false);
            // Late answers to commands that timed out are dropped here too, since each command has
            // a new id.
            if (message.is_discarded() || !message.contains("id") || message["id"] != id) continue;
            if (message.contains("error")) {
                *error = message["error"].dump();
                return nullptr;
            }
            return message["result"];
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd fd{fromBrowser_, POLLIN, 0};
        if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0) {
            *error = "no answer from the browser in time";
            return nullptr;
        }
        char chunk[65536];
        const ssize_t got = ::read(fromBrowser_, chunk, sizeof chunk);
        if (got <= 0) {
            *error = "the browser ended";
            return nullptr;
        }
        received_.append(chunk, static_cast<std::size_t>(got));
    }
}

json HeadlessBrowser::Command(const std::string& method, const json& params, bool toPage, std::string* error,
                              std::chrono::milliseconds timeout) {
    const int id = nextId_++;
    json message = {{"id", id}, {"method", method}, {"params", params}};
    if (toPage) message["sessionId"] = sessionId_;
    if (!Send(message, error)) return nullptr;
    return Receive(id, std::chrono::steady_clock::now() + timeout, error);
}

json HeadlessBrowser::Call(const std::string& method, const json& params, std::string* error,
                           std::chrono::milliseconds timeout) {
    return Command(method, params, true, error, timeout);
}

json HeadlessBrowser::Evaluate(const std::string& expression, std::string* error) {
    // returnByValue asks for the value itself as JSON instead of a handle to an object in the
    // page.
    const json result = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, error);
    if (result.is_null()) return nullptr;
    // A script that throws still counts as an answered command; its exception arrives inside the
    // result.
    if (result.contains("exceptionDetails")) {
        *error = result["exceptionDetails"].dump();
        return nullptr;
    }
    // An expression without a value, such as undefined, gives null and leaves error untouched.
    return result["result"].value("value", json());
}

std::string HeadlessBrowser::Screenshot(std::string* error) {
    const json result = Call("Page.captureScreenshot", {{"format", "png"}}, error);
    return result.is_null() ? std::string() : DecodeBase64(result["data"]);
}

std::string HeadlessBrowser::Screenshot(double x, double y, double width, double height, std::string* error) {
    const json clip = {{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"scale", 1}};
    const json result = Call("Page.captureScreenshot", {{"format", "png"}, {"clip", clip}}, error);
    return result.is_null() ? std::string() : DecodeBase64(result["data"]);
}

// Each character adds six bits, and a byte leaves as soon as eight are waiting. For "TQ==", T is
// 19 and Q is 16: 19 * 64 + 16 = 1232, shifted right by 4 is 77, the letter M. Padding and other
// foreign characters are skipped, and the four bits left over are dropped.
std::string DecodeBase64(const std::string& text) {
    std::string out;
    int bits = 0;
    unsigned value = 0;
    for (char c : text) {
        int digit;
        if (c >= 'A' && c <= 'Z') digit = c - 'A';
        else if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
        else if (c >= '0' && c <= '9') digit = c - '0' + 52;
        else if (c == '+') digit = 62;
        else if (c == '/') digit = 63;
        else continue;
        // Old bits run off the top of value harmlessly, as at most the lowest 12 are still needed.
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace live_test
