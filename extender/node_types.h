#pragma once

// The video extender node types: the system (under both of its subtype
// codes) and the stream connector.

namespace extender {

// Adds the video extender system (under the configuration) and the extender
// connector (under any system) to the core's node table. The channels the
// connectors hold are the IP camera channel: register those too.
void RegisterNodeTypes();

}  // namespace extender
