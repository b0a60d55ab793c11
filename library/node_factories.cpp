// Registers every node class of the driver with the core's node table: each
// subsystem names its own classes, this is the one place that calls them all.

#include "directshow/node_types.h"
#include "extender/node_types.h"
#include "ipcamera/node_types.h"

namespace {

// Done when the library is loaded, before any configuration can be read.
[[maybe_unused]] const bool registered = [] {
    directshow::RegisterNodeTypes();
    ipcamera::RegisterNodeTypes();
    extender::RegisterNodeTypes();
    return true;
}();

}  // namespace
