#pragma once

// Watches a folder with inotify and, at every event on a file in it, records
// the file's permission bits as they are when the event is read: a file
// created in the folder is followed by its descriptor from its creation on,
// through a rename, so a mode it has for a few milliseconds is seen too (a
// file renamed before the watch got to its creation is followed from its
// rename on).
//
// Files that existed before Start are not followed (their modes are the test's
// own doing). Start, Stop and the getters on the test's thread.

#include <sys/types.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct ObservedMode {
    std::string name;  // the file's name when the event came
    mode_t mode;       // st_mode & 07777
};

class FolderModeWatch {
public:
    explicit FolderModeWatch(std::string folder);
    ~FolderModeWatch();
    FolderModeWatch(const FolderModeWatch&) = delete;
    FolderModeWatch& operator=(const FolderModeWatch&) = delete;

    // True once the watch is in place.
    bool Start();
    // Reads the events still queued, then ends the watch.
    void Stop();

    const std::vector<ObservedMode>& Observed() const { return observed_; }
    // Observations whose mode gives group or others any right.
    std::vector<ObservedMode> OpenToOthers() const;

private:
    void Run();

    std::string folder_;
    int inotify_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::vector<ObservedMode> observed_;  // written by the thread until Stop
};

}  // namespace testing_support
