/*
 * Stands in for a real driver: the host library asks a node for its children through
 * CreateChildNode, and the small classes here answer with further nodes or null. The nodes they
 * make share the Recording base, so a test can see afterwards how often the host had parameters
 * read and what value arrived. The helpers beside them give a test its own folder and a list of
 * the trace lines. The trace observer is one for the whole process, so only one TraceLines should
 * live at a time.
 */
#pragma once

// A small driver for the host library's tests: a configuration whose
// factories make test nodes, each recording its ReadParameterList calls.
//
//   configuration (any type): subtype 1 -> TestSystem, else null
//   TestSystem: subtype 1: type 21 -> TestConnector, type 48 -> TestPacket;
//               subtype 2: type 16 -> TestSystem (to nest systems deeply)
//   TestConnector: subtype 1 -> TestPacket
// Subtype 99 is never made.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorapi/quorapi.h"
#include "quorapi/testing.h"
#include "video_acquisition/driver.h"

namespace quorapi_test {

inline constexpr const char* kGuid = VACQ_DRIVER_IDENTITY_GUID;

// What ReadParameterList saw of the node's own parameter "value".
struct ReadRecord {
    int calls = 0;
    std::uint32_t value = 0;
};

// Put between a host class and a test node, so that packets, connectors and systems all record in
// the same way.
template <class Base>
class Recording : public Base {
public:
    HRESULT ReadParameterList() override {
        ++record.calls;
        VARIANT value(VT_UI4);
        // The this-> is needed because the base depends on the template parameter. If the read
        // fails, record.value keeps what it had, and the call still counts and succeeds.
        if (SUCCEEDED(this->ReadParameter("value", &value))) record.value = value.ulVal;
        return S_OK;
    }
    ReadRecord record;
};

class TestPacket : public Recording<CQuorPacket> {};

class TestConnector : public Recording<CQuorConnector> {
public:
    CNode* CreateChildNode(std::uint16_t, std::uint16_t subtype) override {
        return subtype == 1 ? new TestPacket : nullptr;
    }
};

class TestSystem : public Recording<CQuorSystem> {
public:
    CNode* CreateChildNode(std::uint16_t type, std::uint16_t subtype) override {
        if (subtype == 2 && type == NT_SYSTEM) return new TestSystem;
        if (subtype != 1) return nullptr;
        if (type == NT_CONNECTOR) return new TestConnector;
        if (type == NT_PACKET) return new TestPacket;
        return nullptr;
    }
};

class TestConfiguration : public CQuorConfiguration {
public:
    CNode* CreateChildNode(std::uint16_t, std::uint16_t subtype) override {
        return subtype == 1 ? new TestSystem : nullptr;
    }
};

// A temporary folder per test, removed afterwards.
class TempDir {
public:
    // Needs a running test, because the folder is named after it. The process id keeps parallel
    // runs apart. Two of these in one test would share a path, and the second would empty the
    // first.
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::temp_directory_path() /
                ("quorapi_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" +
                 std::to_string(::getpid()));
        // Clears what an aborted run with the same process id may have left.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    std::string Write(const std::string& name, const std::string& content) const {
        // The stream is a temporary, closed at the end of this statement, so the content is
        // written before the path is returned.
        std::ofstream(File(name), std::ios::binary) << content;
        return File(name);
    }

private:
    std::filesystem::path path_;
};

// A file that cannot be opened gives an empty string, not an error.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Records every trace line while it lives.
class TraceLines {
public:
    struct Line {
        quorapi::TraceLevel level;
        std::string source;
        std::string text;
    };
    TraceLines() {
        quorapi::SetTraceObserver([this](quorapi::TraceLevel level, const std::string& source,
                                         const std::string& text) {
            // Traces may come from several threads at once.
            std::lock_guard lock(mutex_);
            lines_.push_back({level, source, text});
        });
    }
    // Must come before the members are destroyed, since the observer uses the mutex and the list
    // through this.
    ~TraceLines() { quorapi::SetTraceObserver(nullptr); }
    // Returns a copy, so the caller can walk through it while new lines arrive.
    std::vector<Line> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    int Count(quorapi::TraceLevel level, const std::string& source) {
        int count = 0;
        for (const Line& line : Lines()) count += line.level == level && line.source == source;
        return count;
    }

private:
    std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace quorapi_test
