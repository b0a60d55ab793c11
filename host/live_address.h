#pragma once

// Where vacq's live view listens: "[ADDRESS:]PORT" on the command line.

#include <cstdint>
#include <string>

namespace vacq {

inline constexpr std::uint16_t kDefaultLivePort = 8080;
inline constexpr std::uint32_t kLiveLoopbackAddress = 0x7F000001;  // 127.0.0.1

struct LiveAddress {
    std::uint32_t address = kLiveLoopbackAddress;  // IPv4, most significant byte first in dotted form
    std::uint16_t port = kDefaultLivePort;     // 0: any free port
    bool Loopback() const { return (address >> 24) == 127; }
};

// "[ADDRESS:]PORT": PORT from 0 (any free port) to 65535; ADDRESS an IPv4
// address or a host name (resolved once), 127.0.0.1 when left out. False
// with the reason in error.
[[nodiscard]] bool ParseLiveAddress(const std::string& text, LiveAddress* address, std::string* error);

// "a.b.c.d".
std::string DottedAddress(std::uint32_t address);

}  // namespace vacq
