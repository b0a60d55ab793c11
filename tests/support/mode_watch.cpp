/*
 * Records file modes from inotify events on a thread of its own. Start opens the inotify
 * descriptor and a wake-up pipe, then launches the thread; Stop writes to the pipe, joins and
 * closes everything. The thread appends to observed_ without a lock, so the results may be read
 * only after Stop has joined it.
 */
#include "tests/support/mode_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace testing_support {

FolderModeWatch::FolderModeWatch(std::string folder) : folder_(std::move(folder)) {}

FolderModeWatch::~FolderModeWatch() { Stop(); }

bool FolderModeWatch::Start() {
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0) return false;
    const std::uint32_t events = IN_CREATE | IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO;
    if (inotify_add_watch(inotify_, folder_.c_str(), events) < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        // Closes whichever descriptors were opened before the failure; no thread exists yet.
        Stop();
        return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

// May be called again, as the destructor does: the thread is then no longer joinable and the
// descriptors are -1.
void FolderModeWatch::Stop() {
    if (thread_.joinable()) {
        const char byte = 1;
        (void)!write(wake_[1], &byte, 1);
        thread_.join();
    }
    for (int* fd : {&inotify_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

std::vector<ObservedMode> FolderModeWatch::OpenToOthers() const {
    std::vector<ObservedMode> open;
    for (const ObservedMode& o : observed_) {
        // 0640 & 077 is 040, so it is listed; 0600 gives 0 and is not.
        if ((o.mode & 077) != 0) open.push_back(o);
    }
    return open;
}

void FolderModeWatch::Run() {
    // The files created since Start, by name, each followed by a descriptor
    // that stays with the file through a rename.
    std::map<std::string, int> followed;
    std::map<std::uint32_t, int> moving;  // rename cookie -> descriptor
    auto record = [&](const std::string& name, int fd) {
        struct stat info {};
        if (fstat(fd, &info) == 0) observed_.push_back({name, static_cast<mode_t>(info.st_mode & 07777)});
    };
    alignas(inotify_event) char buffer[16384];
    bool stopping = false;
    for (;;) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Once asked to stop, what is queued is still read.
        if (poll(fds, 2, stopping ? 0 : -1) < 0) continue;
        if (fds[1].revents != 0) stopping = true;
        const ssize_t got = read(inotify_, buffer, sizeof buffer);
        if (got <= 0) {
            // The descriptor does not block, so a read without data means the queue is empty. Only
            // then may a stop end the loop.
            if (stopping) break;
            continue;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // len includes the NUL padding after the name, so it must be added whole to reach the
            // next event.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Events without a name concern the folder itself.
            if (event->len == 0) continue;
            const std::string name = event->name;
            if ((event->mask & IN_CREATE) != 0) {
                // O_PATH needs no read permission on the file, so one with mode 0 can be followed
                // as well.
                const int fd = open((folder_ + "/" + name).c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
                if (fd >= 0) {
                    // Deletions are not watched, so a name created anew may still have the old
                    // file's descriptor.
                    if (followed.count(name) != 0) close(followed[name]);
                    followed[name] = fd;
                }
            }
            if ((event->mask & IN_MOVED_FROM) != 0) {
                const auto it = followed.find(name);
                if (it != followed.end()) {
                    // The cookie links the two halves of a rename. If the file leaves the folder,
                    // no second half comes and the descriptor waits here until the thread ends.
                    moving[event->cookie] = it->second;
                    followed.erase(it);
                }
                continue;
            }
            if ((event->mask & IN_MOVED_TO) != 0) {
                const auto it = moving.find(event->cookie);
                int fd = -1;
                if (it != moving.end()) {
                    fd = it->second;
                    moving.erase(it);
                } else {
                    // Created and renamed before this thread got to it: the
                    // file is followed from here on.
                    fd = open((folder_ + "/" + name).c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
                }
                if (fd >= 0) {
                    // The rename replaced a followed file of this name; its descriptor is dropped.
                    if (followed.count(name) != 0) close(followed[name]);
                    followed[name] = fd;
                }
            }
            const auto it = followed.find(name);
            if (it != followed.end()) record(name, it->second);
        }
    }
    for (auto& [name, fd] : followed) close(fd);
    for (auto& [cookie, fd] : moving) close(fd);
}

}  // namespace testing_support
