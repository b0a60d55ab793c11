#pragma once

// The commands of vacq. Each returns the program's exit status.

#include "host/options.h"

namespace vacq {

// Runs the parsed command line: help, new, detect, sync, reset, init, record.
int RunCommand(const Options& options);

}  // namespace vacq
