#pragma once

// Debian's Chromium, headless, driven over its DevTools protocol on a pair
// of pipes (--remote-debugging-pipe: no port is opened): open a page, run a
// script in it, take screenshots. Started without sandbox, GPU, QUIC,
// background networking, component updates or sync, in a profile folder of
// its own; it is killed when the object goes. Every call is bounded in time.

#include <sys/types.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace live_test {

class HeadlessBrowser {
public:
    static constexpr const char* kChromium = "/usr/bin/chromium";

    // profileDir: a new, empty folder for the browser's profile.
    explicit HeadlessBrowser(std::string profileDir);
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // Starts the browser with a window of width x height and opens url in
    // its page. False with the reason in error.
    bool Open(const std::string& url, int width, int height, std::string* error);

    // One command of the protocol to the page; its result, or null with the
    // reason in error.
    nlohmann::json Call(const std::string& method, const nlohmann::json& params, std::string* error,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
    // The value of a script expression in the page (null on failure).
    nlohmann::json Evaluate(const std::string& expression, std::string* error);
    // A PNG of the page, or of the rectangle x, y, width, height of it.
    std::string Screenshot(std::string* error);
    std::string Screenshot(double x, double y, double width, double height, std::string* error);

    // What the browser wrote on its standard error (for failure messages).
    std::string Log() const;

private:
    bool Send(const nlohmann::json& message, std::string* error);
    nlohmann::json Receive(int id, std::chrono::steady_clock::time_point deadline, std::string* error);
    nlohmann::json Command(const std::string& method, const nlohmann::json& params, bool toPage,
                           std::string* error, std::chrono::milliseconds timeout);

    std::string profileDir_;
    pid_t pid_ = -1;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    int nextId_ = 1;
    std::string sessionId_;
    std::string received_;
};

// Base64 as the protocol sends screenshots.
std::string DecodeBase64(const std::string& text);

}  // namespace live_test
