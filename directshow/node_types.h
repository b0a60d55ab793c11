#pragma once

// The local camera node types: the system and the camera channel.

namespace directshow {

// Adds the local camera system (under the configuration) and the camera
// channel (under systems and connectors) to the core's node table.
void RegisterNodeTypes();

}  // namespace directshow
