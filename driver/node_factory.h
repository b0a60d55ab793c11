#pragma once

// The table of node types the configuration tree can hold. The core owns it
// and its factories (CreateChildNode of the root, systems and connectors)
// look new nodes up in it; each subsystem registers its own classes, and the
// driver library registers them all once when it is loaded. Tests register
// what they need.
//
// Every node is made as platform::Finished<T>, so that a node stops its
// threads before any part of it is destroyed.
//
// Registration happens before any configuration is loaded (library load or
// test set-up); look-ups may come from any thread afterwards.

#include <cstdint>
#include <new>

#include "platform/win32/worker.h"
#include "quorapi/quorapi.h"

namespace driver {

// Whose CreateChildNode asks.
enum class NodeParent { Configuration, System, Connector };

// Matches every type code of a request.
inline constexpr std::uint16_t kAnyNodeType = 0xFFFF;

using NodeMaker = CNode* (*)();

// Registers maker for (parent, type, subtype); a later registration of the
// same key replaces the earlier one.
void RegisterNodeType(NodeParent parent, std::uint16_t type, std::uint16_t subtype, NodeMaker maker);
// Forgets every registration (tests).
void ClearNodeTypes();

// The node for a request, or null when no maker is registered or memory
// cannot be had. An exact type wins over kAnyNodeType.
CNode* MakeNode(NodeParent parent, std::uint16_t type, std::uint16_t subtype);

// The maker of node class T.
template <class T>
CNode* MakeFinished() {
    return new (std::nothrow) platform::Finished<T>();
}

}  // namespace driver
