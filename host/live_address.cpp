/*
 * Turns the listening address from the command line into numbers and back into dotted text.
 * ParseLiveAddress checks the port first and resolves a host only when there is one.
 */
#include "host/live_address.h"

#include <charconv>

#include "host/host_configuration.h"

namespace vacq {
namespace {

bool ParsePort(const std::string& text, std::uint16_t* port) {
    unsigned value = 0;
    const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first unfit character, so the end check refuses "80a", and the range
    // check refuses 65536, which still fits an unsigned.
    if (text.empty() || code != std::errc() || end != text.data() + text.size() || value > 65535) return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

bool ParseLiveAddress(const std::string& text, LiveAddress* address, std::string* error) {
    LiveAddress parsed;
    const std::size_t colon = text.rfind(':');
    const std::string portText = colon == std::string::npos ? text : text.substr(colon + 1);
    if (!ParsePort(portText, &parsed.port)) {
        *error = "\"" + text + "\" is no [ADDRESS:]PORT: the port must be a whole number from 0 to 65535";
        return false;
    }
    // Without a colon the whole text was the port and the loopback default stays. The caller's
    // address is written only on success.
    if (colon != std::string::npos) {
        const std::string host = text.substr(0, colon);
        std::string hostError;
        if (host.empty() || !ParseIpv4Host(host, &parsed.address, &hostError)) {
            *error = "\"" + text + "\" is no [ADDRESS:]PORT: " + (host.empty() ? "the address is empty" : hostError);
            return false;
        }
    }
    *address = parsed;
    return true;
}

std::string DottedAddress(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

}  // namespace vacq
