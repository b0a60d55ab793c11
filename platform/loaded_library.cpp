#include "platform/loaded_library.h"

#include <dlfcn.h>

namespace platform {

bool KeepLibraryLoaded(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
    // Opened again only to mark it: RTLD_NODELETE stays with the library
    // once set, and the reference taken here is given back at once.
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

}  // namespace platform
