// The configuration loader as a host drives it: the input is written as the
// configuration file and loaded and saved by ResetHardware, through the
// driver's own node factories. Checks: a file that loads is saved as XML 1.0
// that every reader accepts, its node ids are unique and non-zero, and
// loading and saving the saved file again changes nothing.

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include <pugixml.hpp>

#include "platform/text.h"
#include "tests/fuzz/fuzz_support.h"
#include "video_acquisition/driver.h"

namespace {

// Large inputs only slow the search; the loader's own limits are tested elsewhere.
constexpr std::size_t kMaxInputBytes = 256 * 1024;

std::string g_path;
std::u16string g_path16;

void CheckIds(const std::string& saved) {
    pugi::xml_document document;
    if (!document.load_buffer(saved.data(), saved.size())) fuzz_support::Fail("saved file does not parse");
    std::set<std::uint64_t> ids;
    for (pugi::xpath_node found : document.select_nodes("//System | //Connector | //Packet")) {
        const char* text = found.node().attribute("id").as_string();
        char* end = nullptr;
        const unsigned long long id = std::strtoull(text, &end, 10);
        if (*text == '\0' || *end != '\0' || id == 0 || id > UINT32_MAX) {
            fuzz_support::Fail(std::string("saved id \"") + text + "\" is not a non-zero 32-bit id");
        }
        if (!ids.insert(id).second) fuzz_support::Fail("saved id " + std::to_string(id) + " twice");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Nodes of the tree may talk to cameras and devices as soon as they are
    // made: nothing of that may leave this process's own network.
    fuzz_support::IsolateNetwork();
    g_path = fuzz_support::PrivateFolder("configuration") + "/config.xml";
    g_path16 = platform::Utf8ToUtf16(g_path);
    char16_t buffer[VACQ_MESSAGE_BUFFER_CHARS] = {};
    if (InitDriver(1, u"trace=none", buffer) != 0) fuzz_support::Fail("InitDriver failed");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInputBytes) return 0;
    char16_t buffer[VACQ_MESSAGE_BUFFER_CHARS] = {};
    fuzz_support::WriteWholeFile(g_path, data, size);
    if (ResetHardware(g_path16.c_str(), buffer) != 0) return 0;

    const std::string first = fuzz_support::ReadWholeFile(g_path);
    if (!fuzz_support::IsXmlText(first)) fuzz_support::Fail("saved file holds text XML 1.0 cannot hold");
    CheckIds(first);

    if (ResetHardware(g_path16.c_str(), buffer) != 0) fuzz_support::Fail("the saved file does not load");
    const std::string second = fuzz_support::ReadWholeFile(g_path);
    if (second != first) fuzz_support::Fail("a second load and save changed the file");
    return 0;
}
