#pragma once

// The one seam between the Video4Linux2 backend and the kernel: the device
// nodes there are, the stable links that name them, and the system calls the
// backend makes on a node. SystemV4l2Io() makes the real calls; tests put a
// scripted device behind the same interface.
//
// The calls keep their system contracts: -1 (MAP_FAILED for Mmap) with errno
// set on failure. Poll gets every descriptor the backend waits on, its own
// wake-up descriptor among them. Any thread.

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dshow {

class V4l2Io {
public:
    virtual ~V4l2Io() = default;

    // The video device nodes ("/dev/video0", ...), in the order of their numbers.
    virtual std::vector<std::string> DeviceNodes() = 0;
    // Stable links to nodes: (link path, node it resolves to), by-id links
    // first, then by-path links.
    virtual std::vector<std::pair<std::string, std::string>> StableLinks() = 0;

    virtual int Open(const std::string& path, int flags) = 0;
    virtual int Close(int fd) = 0;
    virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual void* Mmap(std::size_t length, int protection, int flags, int fd, off_t offset) = 0;
    virtual int Munmap(void* address, std::size_t length) = 0;
    virtual int Poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;
};

// The real system calls and the nodes under /dev.
std::shared_ptr<V4l2Io> SystemV4l2Io();

}  // namespace dshow
