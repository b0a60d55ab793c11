#pragma once

// An owned C stream: closed once, by its owner, whatever path is taken.

#include <cstdio>
#include <utility>

namespace platform {

class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(std::FILE* file) : file_(file) {}
    ~UniqueFile() { (void)reset(); }
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    UniqueFile(UniqueFile&& other) noexcept : file_(other.release()) {}
    UniqueFile& operator=(UniqueFile&& other) noexcept {
        if (this != &other) (void)reset(other.release());
        return *this;
    }

    [[nodiscard]] std::FILE* get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }
    [[nodiscard]] std::FILE* release() { return std::exchange(file_, nullptr); }
    // Closes the stream held (if any) and takes file. False when that close
    // failed: the data written may not be complete.
    bool reset(std::FILE* file = nullptr) {
        std::FILE* old = std::exchange(file_, file);
        return old == nullptr || std::fclose(old) == 0;
    }

private:
    std::FILE* file_ = nullptr;
};

}  // namespace platform
