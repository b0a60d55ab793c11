/*
 * Keeps a mutex-guarded map from (parent, type, subtype) to maker functions, which registrations
 * fill and MakeNode searches.
 */
#include "driver/node_factory.h"

#include <map>
#include <mutex>
#include <tuple>

namespace driver {

namespace {

using Key = std::tuple<NodeParent, std::uint16_t, std::uint16_t>;

struct Table {
    std::mutex lock;
    std::map<Key, NodeMaker> makers;
};

Table& TheTable() {
    // Built on first use, so registrations run by static initialisers of other source files find
    // it ready in whatever order those run.
    static Table table;
    return table;
}

}  // namespace

void RegisterNodeType(NodeParent parent, std::uint16_t type, std::uint16_t subtype, NodeMaker maker) {
    Table& table = TheTable();
    std::lock_guard lock(table.lock);
    table.makers[Key{parent, type, subtype}] = maker;
}

void ClearNodeTypes() {
    Table& table = TheTable();
    std::lock_guard lock(table.lock);
    table.makers.clear();
}

CNode* MakeNode(NodeParent parent, std::uint16_t type, std::uint16_t subtype) {
    NodeMaker maker = nullptr;
    {
        Table& table = TheTable();
        std::lock_guard lock(table.lock);
        auto found = table.makers.find(Key{parent, type, subtype});
        if (found == table.makers.end()) found = table.makers.find(Key{parent, kAnyNodeType, subtype});
        if (found != table.makers.end()) maker = found->second;
    }
    // Called after the lock is released, so a node's constructor may itself use the table without
    // deadlock.
    return maker != nullptr ? maker() : nullptr;
}

}  // namespace driver
