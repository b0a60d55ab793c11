#pragma once

// Shared libraries that must not go when the library that loaded them is
// unloaded.

namespace platform {

// Keeps the shared library that holds address loaded until the process
// ends, whoever unloads it later. True when it is kept (also when address
// lies in the program itself); false when no loaded library holds it.
// Any thread.
bool KeepLibraryLoaded(const void* address);

}  // namespace platform
