#pragma once

// Inside the host library stand-in: the one friend that reaches the tree's
// private parts, and the library-wide state the files share. Not installed,
// not included outside quorapi/.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorapi/quorapi.h"
#include "quorapi/testing.h"

struct QuorTreeAccess {
    static std::vector<std::unique_ptr<CNode>>& Children(CNode& node) { return node.children_; }
    static const std::vector<std::unique_ptr<CNode>>& Children(const CNode& node) {
        return node.children_;
    }
    static void SetId(CNode& node, std::uint32_t id) { node.id_ = id; }
    // Stores a parameter, replacing one of the same name in place.
    static void StoreParameter(CNode& node, const std::string& name, const VARIANT& value);
    // The stored parameter of that name, or null.
    static const VARIANT* FindParameter(const CNode& node, const std::string& name);

    // Takes ownership of child, which the factory of parent made with
    // (type, subtype), and hangs it under parent with the given id.
    static CNode* Attach(CNode& parent, std::unique_ptr<CNode> child, std::uint16_t subtype,
                         std::uint32_t id);

    // Creates a child through parent.CreateChildNode, attaches it with a
    // fresh id and calls its ReadParameterList. Null when the factory makes
    // nothing (or throws), or parent has kMaxChildNodes children already.
    static CNode* AddChild(CNode& parent, std::uint16_t type, std::uint16_t subtype);

    // An id no node of the tree that holds node has: one above the largest,
    // or the smallest free one when the largest is 0xFFFFFFFF. Never 0.
    static std::uint32_t FreshIdInTree(const CNode& node);

    // The data format of a packet as the loader restores it.
    static DataFormat& Format(CPacket& packet) { return packet.format_; }
    static void SetGranted(CPacket& packet, std::int32_t granted) {
        packet.grantedSize_.store(granted);
    }
};

namespace quorapi::detail {

inline constexpr const char* kTraceSource = "QuorApi";

// Trace lines (source and text) are cut to this many characters, as the
// driver cuts its own, so that no input makes one line grow without bound.
inline constexpr std::size_t kMaxTraceChars = 255;

// Writes one trace line, cut to kMaxTraceChars, to the destination and the
// observer. Any thread.
void Trace(TraceLevel level, const std::string& source, const std::string& text);

// The text as XML 1.0 can hold it: every byte that does not start a valid
// UTF-8 sequence, and every character XML cannot hold, becomes U+FFFD.
std::string XmlSafeText(std::string_view text);

// Parses a whole decimal (or 0x hexadecimal) integer, surrounding blanks
// allowed. False for anything else, including overflow of int64.
bool ParseInteger(std::string_view text, std::int64_t* value);
// Parses a whole finite floating-point number, surrounding blanks allowed.
bool ParseDouble(std::string_view text, double* value);
// Shortest text that reads back as the same double.
std::string FormatDouble(double value);
// "true"/"false" in any case, or an integer (non-zero is true).
bool ParseFlag(std::string_view text, bool* flag);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// Converts source into a value of type target->vt, written only on success.
// Text is parsed, numbers are range-checked, reals round to the nearest
// integer, and a flag counts as 1 or 0.
HRESULT ConvertVariant(const VARIANT& source, VARIANT* target);
// The value as the text the file keeps (flags as "true"/"false").
std::string ValueText(const VARIANT& value);

}  // namespace quorapi::detail
