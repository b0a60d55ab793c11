#pragma once

// The IP camera node types: the system, its connector and the channel.

namespace ipcamera {

// Adds the IP camera system (under the configuration), the IP camera
// connector (under any system) and the IP camera channel (under systems and
// connectors) to the core's node table.
void RegisterNodeTypes();

}  // namespace ipcamera
