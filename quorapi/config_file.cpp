// The configuration file of the host library stand-in: an XML document with
// one <Configuration> root and <System>, <Connector> and <Packet> elements,
// each with its <Parameter> children. Every node is made by its parent's
// CreateChildNode, so the driver's own classes stand in the tree.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>

#include <pugixml.hpp>

#include "platform/text.h"
#include "platform/unique_fd.h"
#include "quorapi/internal.h"
#include "quorapi/quorapi.h"

namespace {

using quorapi::detail::ConvertVariant;
using quorapi::detail::EqualsIgnoringCase;
using quorapi::detail::FormatDouble;
using quorapi::detail::kTraceSource;
using quorapi::detail::ParseDouble;
using quorapi::detail::ParseFlag;
using quorapi::detail::ParseInteger;
using quorapi::detail::ValueText;
using quorapi::detail::XmlSafeText;

// Damaged files must not make the library allocate or recurse without bound:
// the file size and the nesting depth of nodes are limited.
constexpr long kMaxFileBytes = 64L * 1024 * 1024;
// Load starts LoadChildren on the root at depth 0 and each level adds one, so the children of the
// root are loaded at depth 1 and nodes 32 levels below the root still load. An element on level 33
// is skipped with everything under it.
constexpr int kMaxNodeDepth = 32;
// A warning of one kind is traced this often per load; the rest are counted
// and summarised once, so that a hostile file cannot flood the trace.
constexpr std::uint64_t kWarningsShownPerKind = 3;
// Texts of the file quoted in a warning are cut to this many characters.
constexpr std::size_t kExcerptChars = 64;
// Symbolic links followed before a save gives up, as the kernel does.
constexpr int kMaxLinkHops = 40;

constexpr const char* kRootElement = "Configuration";
constexpr const char* kParameterElement = "Parameter";

// Ties an element name to the type code a node gets when its element has no type attribute.
struct NodeElement {
    const char* name;
    std::uint16_t defaultType;
};
constexpr NodeElement kNodeElements[] = {
    {"System", NT_SYSTEM},
    {"Connector", NT_CONNECTOR},
    {"Packet", NT_PACKET},
};

// The match is exact and case-sensitive. A null result marks an element that is no node;
// CollectFileIds and LoadChildren both depend on it, so they agree on which elements count.
const NodeElement* FindNodeElement(const char* name) {
    for (const NodeElement& element : kNodeElements) {
        if (std::strcmp(element.name, name) == 0) return &element;
    }
    return nullptr;
}

struct TypeName {
    VARENUM vt;
    const char* name;
};
// Read in both directions: LoadParameters looks up the name, TypeNameOf looks up the code. A type
// missing here cannot be written by SaveParameters, so a new parameter type needs an entry.
constexpr TypeName kTypeNames[] = {
    {VT_UI1, "VT_UI1"}, {VT_UI2, "VT_UI2"}, {VT_UI4, "VT_UI4"}, {VT_I4, "VT_I4"},
    {VT_BOOL, "VT_BOOL"}, {VT_BSTR, "VT_BSTR"}, {VT_R8, "VT_R8"},
};

void Warn(const std::string& text) { CQuorConfiguration::TraceWarning(kTraceSource, text); }
void Fail(const std::string& text) { CQuorConfiguration::TraceError(kTraceSource, text); }

// The head of a text of the file, for a warning: at most kExcerptChars
// characters, "..." when it was cut.
std::string Excerpt(std::string_view text) {
    // A UTF-8 character takes at most 4 bytes, so 4 * 64 + 1 = 257 bytes are enough to find 64
    // characters and a huge attribute is not copied whole.
    std::string cut(text.substr(0, 4 * kExcerptChars + 1));
    platform::CutToChars(cut, kExcerptChars);
    // Holds the quote to 256 bytes even if damaged UTF-8 makes the character count come out
    // differently.
    if (cut.size() > 4 * kExcerptChars) cut.resize(4 * kExcerptChars);
    // Compares with the full text, not with the 257-byte head, so a cut at either of the earlier
    // steps is marked.
    if (cut.size() < text.size()) cut += "...";
    return cut;
}

// The warnings of one load. Each kind is traced kWarningsShownPerKind times;
// Summarise then says how many more there were.
class LoadWarnings {
public:
    // make() builds the text; it is not called for a warning that is only
    // counted, so a flood of them costs no text.
    template <class Make>
    void Add(const char* kind, Make&& make) {
        // Kinds are compared by content, so two places that pass the same words share one count,
        // as the two uses of "invalid packet attribute ignored" do. The search is linear because
        // there are only a handful of kinds.
        for (auto& [seenKind, count] : counts_) {
            if (seenKind == kind) {
                // The first warning of a kind is traced below with count 1, the second and third
                // here with counts 2 and 3. From the fourth on, only the count grows.
                if (++count <= kWarningsShownPerKind) Warn(make());
                return;
            }
        }
        counts_.emplace_back(kind, 1);
        Warn(make());
    }

    void Summarise() const {
        for (const auto& [kind, count] : counts_) {
            // With 10 warnings of one kind, 3 were traced and the line says "7 more". A kind with
            // exactly 3 gets no summary.
            if (count > kWarningsShownPerKind) {
                Warn(std::string("Load: ") + kind + " ... and " +
                     std::to_string(count - kWarningsShownPerKind) + " more");
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::uint64_t>> counts_;  // in order of first warning
};

// Thrown when a node would get more children than its 16-bit indices reach.
struct TooManyChildren {
    std::string parent;  // the parent element, described
};

// A number that parses but is out of range may still be left in *value, so a caller must not use
// it after a false result without setting it again.
bool ParseRange(std::string_view text, std::int64_t low, std::int64_t high, std::int64_t* value) {
    return ParseInteger(text, value) && *value >= low && *value <= high;
}

// Two upper-case digits per byte, high half first, so 0x3F becomes "3F". FromHex reads this back.
std::string ToHex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// *bytes is assigned only after the whole text has been decoded, so a bad digit or an odd length
// leaves the caller's vector as it was. Empty text is valid and gives no bytes.
bool FromHex(std::string_view text, std::vector<std::uint8_t>* bytes) {
    if (text.size() % 2 != 0) return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        // For "3f", high is 3 and low is 15, which gives 3 * 16 + 15 = 63. Both cases of the
        // letters are accepted.
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    *bytes = std::move(out);
    return true;
}

// Null means that the type has no name in the file; SaveParameters then leaves the parameter out.
const char* TypeNameOf(VARENUM vt) {
    for (const TypeName& entry : kTypeNames) {
        if (entry.vt == vt) return entry.name;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Loading

class Loader {
public:
    // The ids of the whole file are gathered before the first node is made. Otherwise a fresh id
    // given to an early element could be one that a later element claims.
    Loader(const pugi::xml_node& root, LoadWarnings& warnings) : warnings_(warnings) {
        CollectFileIds(root);
    }

    // The root is the configuration itself, so it has no id, name or active flag to read. Its
    // driver attribute has been checked by Load before this runs.
    void LoadRootAttributes(CNode& root, const pugi::xml_node& element) {
        LoadStatus(root, element);
        LoadParameters(root, element);
    }

    // Recurses with LoadNode, one level per call, and handles the children in file order. An
    // element skipped here or in LoadNode takes its whole subtree with it, since the descent
    // happens at the end of LoadNode.
    void LoadChildren(CNode& parent, const pugi::xml_node& element, int depth) {
        for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
            // Text between the elements also appears as a child and carries no node.
            if (child.type() != pugi::node_element) continue;
            if (std::strcmp(child.name(), kParameterElement) == 0) continue;  // read with the node
            const NodeElement* kind = FindNodeElement(child.name());
            if (kind == nullptr) {
                warnings_.Add("unknown element skipped", [&] {
                    return "Load: unknown element <" + Excerpt(child.name()) + "> skipped";
                });
                continue;
            }
            if (depth >= kMaxNodeDepth) {
                warnings_.Add("element nested too deeply", [&] {
                    return "Load: <" + Excerpt(child.name()) + "> nested too deeply, skipped";
                });
                continue;
            }
            LoadNode(parent, child, *kind, depth + 1);
        }
    }

private:
    // Visits everything below the root in document order: down to the first child, else on to the
    // next sibling, else up until an ancestor has one. Ids of elements that loading later skips
    // are collected too, which merely leaves those numbers unused for fresh ids.
    void CollectFileIds(const pugi::xml_node& root) {
        // Iterative walk: a deeply nested damaged file must not exhaust the stack.
        pugi::xml_node current = root.first_child();
        while (current) {
            std::int64_t id = 0;
            if (current.type() == pugi::node_element && FindNodeElement(current.name()) &&
                ParseRange(current.attribute("id").as_string(), 1, UINT32_MAX, &id)) {
                fileIds_.insert(static_cast<std::uint32_t>(id));
                // id is 64 bits wide, so the comparison is done without loss; the cast is exact
                // because ParseRange has limited id to 32 bits.
                if (id > maxFileId_) maxFileId_ = static_cast<std::uint32_t>(id);
            }
            if (current.first_child()) {
                current = current.first_child();
                continue;
            }
            while (current && !current.next_sibling() && current != root) current = current.parent();
            // The climb stops at the root when no ancestor below it has a further sibling, which
            // means that the walk is complete. Going on to a sibling of the root would leave the
            // configuration.
            if (!current || current == root) break;
            current = current.next_sibling();
        }
        // With ids 3 and 7 in the file, fresh ids start at 8. If the largest id is UINT32_MAX, the
        // sum wraps to 0, which TakeId steps over.
        nextId_ = maxFileId_ + 1;
    }

    // The file's id when it is valid and not yet taken, else a fresh one that
    // no element of the file uses.
    std::uint32_t TakeId(const pugi::xml_node& element) {
        // The first element with an id keeps it. For two elements with id 5 and no larger id in
        // the file, the second fails the insert into taken_ and gets 6.
        std::int64_t id = 0;
        if (ParseRange(element.attribute("id").as_string(), 1, UINT32_MAX, &id) &&
            taken_.insert(static_cast<std::uint32_t>(id)).second) {
            return static_cast<std::uint32_t>(id);
        }
        while (nextId_ == 0 || fileIds_.count(nextId_) != 0 || taken_.count(nextId_) != 0) ++nextId_;
        // After a wrap past UINT32_MAX the search goes on from 1, so a new id must be checked
        // against both sets: fileIds_ for ids claimed further down, taken_ for ids already handed
        // out.
        taken_.insert(nextId_);
        return nextId_++;
    }

    // Each quoted part goes through Excerpt, so the text stays short whatever the file holds. A
    // missing attribute shows as an empty quote.
    static std::string Describe(const pugi::xml_node& element) {
        // Appended piece by piece: GCC 12 at -O3 takes a chain of operator+
        // for overlapping copies (-Wrestrict) and fails the build.
        std::string text = "<";
        text.append(Excerpt(element.name()));
        text.append(" type=\"").append(Excerpt(element.attribute("type").as_string()));
        text.append("\" subtype=\"").append(Excerpt(element.attribute("subtype").as_string()));
        text.append("\" name=\"").append(Excerpt(element.attribute("name").as_string()));
        text.append("\">");
        return text;
    }

    // The order matters. The node is attached first, then gets its attributes and parameters, then
    // ReadParameterList lets it take them over, and its children come last. Thus its
    // CreateChildNode runs on a node that already has its settings.
    void LoadNode(CNode& parent, const pugi::xml_node& element, const NodeElement& kind,
                  int depth) {
        // These values stand when an attribute is missing. An attribute that is present but
        // invalid, such as type="65536", skips the element instead, because a node of the wrong
        // type would be worse than none.
        std::int64_t type = kind.defaultType;
        std::int64_t subtype = 0;
        const pugi::xml_attribute typeAttribute = element.attribute("type");
        const pugi::xml_attribute subtypeAttribute = element.attribute("subtype");
        if ((typeAttribute && !ParseRange(typeAttribute.as_string(), 0, 0xFFFF, &type)) ||
            (subtypeAttribute && !ParseRange(subtypeAttribute.as_string(), 0, 0xFFFF, &subtype))) {
            warnings_.Add("invalid type codes", [&] {
                return "Load: invalid type codes, skipped " + Describe(element);
            });
            return;
        }
        std::unique_ptr<CNode> made;
        // An exception from CreateChildNode counts as "no node made", so one failing element does
        // not end the load of the others.
        try {
            made.reset(parent.CreateChildNode(static_cast<std::uint16_t>(type),
                                              static_cast<std::uint16_t>(subtype)));
        } catch (...) {
            made.reset();
        }
        if (!made) {
            warnings_.Add("no node made", [&] {
                return "Load: no node made for " + Describe(element) + ", skipped with its children";
            });
            return;
        }
        // Checked before Attach, so the parent never goes over the limit here. Unlike the faults
        // above, this one refuses the whole file. The new node is still held by made and is
        // destroyed as the exception leaves.
        if (QuorTreeAccess::Children(parent).size() >= kMaxChildNodes) {
            // A parent that is the root has no type or subtype to describe, so its bare element
            // name is quoted.
            const pugi::xml_node above = element.parent();
            throw TooManyChildren{FindNodeElement(above.name()) != nullptr
                                      ? Describe(above)
                                      : std::string("<").append(Excerpt(above.name())).append(">")};
        }
        // Ownership passes to the tree; node is a plain pointer into it. The id is taken only at
        // this point, so an element that was skipped uses none up.
        CNode* node = QuorTreeAccess::Attach(parent, std::move(made),
                                             static_cast<std::uint16_t>(subtype), TakeId(element));
        LoadAttributes(*node, element);
        LoadParameters(*node, element);
        // A failure is traced but the node stays in the tree and its children are still loaded.
        const HRESULT hr = node->ReadParameterList();
        if (FAILED(hr)) {
            warnings_.Add("ReadParameterList failed", [&] {
                return "Load: ReadParameterList failed for " + Describe(element);
            });
        }
        LoadChildren(*node, element, depth);
    }

    // Serves the root and the nodes alike. A missing status reads as "0" and gives no warning; an
    // invalid one is traced and replaced by 0, while statusText is kept in either case.
    void LoadStatus(CNode& node, const pugi::xml_node& element) {
        std::int64_t status = 0;
        if (!ParseRange(element.attribute("status").as_string("0"), INT32_MIN, INT32_MAX,
                        &status)) {
            warnings_.Add("invalid status ignored", [&] {
                return "Load: invalid status ignored on " + Describe(element);
            });
            // ParseRange may have left the out-of-range number here, and the cast below would cut
            // it to 32 bits.
            status = 0;
        }
        node.SetStatus(static_cast<std::int32_t>(status),
                       XmlSafeText(element.attribute("statusText").as_string()));
    }

    void LoadAttributes(CNode& node, const pugi::xml_node& element) {
        node.SetName(XmlSafeText(element.attribute("name").as_string()));
        bool flag = true;
        // Without the attribute, or with one that cannot be read, SetActive is not called and the
        // node keeps the state it was made with.
        if (pugi::xml_attribute active = element.attribute("active")) {
            if (ParseFlag(active.as_string(), &flag)) {
                node.SetActive(flag);
            } else {
                warnings_.Add("invalid active flag ignored", [&] {
                    return "Load: invalid active flag ignored on " + Describe(element);
                });
            }
        }
        LoadStatus(node, element);
        // The rate applies to nodes derived from CQuorNode alone; on others the attribute is
        // passed over in silence. A rate that parses can still be refused by SetSampleRate, and
        // both cases give the same warning.
        if (auto* quorNode = dynamic_cast<CQuorNode*>(&node)) {
            if (pugi::xml_attribute rate = element.attribute("sampleRate")) {
                double rateHz = 0.0;
                if (!ParseDouble(rate.as_string(), &rateHz) ||
                    FAILED(quorNode->SetSampleRate(rateHz, 1))) {
                    warnings_.Add("invalid sample rate ignored", [&] {
                        return "Load: invalid sample rate ignored on " + Describe(element);
                    });
                }
            }
        }
        if (auto* packet = dynamic_cast<CPacket*>(&node)) LoadPacketAttributes(*packet, element);
    }

    void LoadPacketAttributes(CPacket& packet, const pugi::xml_node& element) {
        std::int64_t value = 0;
        // True means that value holds a number within the limits. An absent attribute gives false
        // silently, an invalid one gives false with a warning. All calls share value, so each
        // result must be used before the next read.
        auto read = [&](const char* name, std::int64_t low, std::int64_t high) {
            const pugi::xml_attribute attribute = element.attribute(name);
            if (!attribute) return false;
            if (ParseRange(attribute.as_string(), low, high, &value)) return true;
            warnings_.Add("invalid packet attribute ignored", [&] {
                return std::string("Load: invalid ") + name + " ignored on " + Describe(element);
            });
            return false;
        };
        if (read("dataType", 0, 0xFFFF)) packet.SetDataType(static_cast<std::uint16_t>(value));
        if (read("dataSizeLimit", 0, INT32_MAX)) packet.SetDataSizeLimit(static_cast<std::int32_t>(value));

        // The data format last announced, as saved; the driver announces it
        // again when it initialises the hardware. The default data is kept
        // only by its size, so it is not restored.
        if (!read("formatDataType", 1, 0xFFFF)) return;
        DataFormat& format = QuorTreeAccess::Format(packet);
        // Reset first, so that a field whose attribute is missing or invalid has its default and
        // not a value from the packet's construction.
        format = DataFormat();
        format.dataType = static_cast<std::uint16_t>(value);
        if (read("requestedSize", 0, INT32_MAX)) format.requestedSize = static_cast<std::int32_t>(value);
        // The attribute dataSizeMax and the field grantedSize are the same value under two names;
        // SavePacketAttributes uses the same pairing.
        if (read("dataSizeMax", 0, INT32_MAX)) format.grantedSize = static_cast<std::int32_t>(value);
        if (read("width", INT32_MIN, INT32_MAX)) format.width = static_cast<std::int32_t>(value);
        if (read("height", INT32_MIN, INT32_MAX)) format.height = static_cast<std::int32_t>(value);
        if (read("pixelFormat", INT32_MIN, INT32_MAX)) format.pixelFormat = static_cast<std::int32_t>(value);
        if (read("codecId", INT32_MIN, INT32_MAX)) format.codecId = static_cast<std::int32_t>(value);
        if (read("framesPerGop", INT32_MIN, INT32_MAX)) format.framesPerGop = static_cast<std::int32_t>(value);
        for (const auto& entry : {std::pair{"formatBlock", &format.formatBlock},
                                  std::pair{"extraData", &format.extraData}}) {
            const char* name = entry.first;
            const pugi::xml_attribute attribute = element.attribute(name);
            // FromHex leaves its output alone on failure, so a damaged block stays as the reset
            // above made it and no half-decoded bytes get in.
            if (attribute && !FromHex(attribute.as_string(), entry.second)) {
                warnings_.Add("invalid packet attribute ignored", [&] {
                    return std::string("Load: invalid ") + name + " ignored on " + Describe(element);
                });
            }
        }
        // The packet is told the granted size separately from its format; the call comes last so
        // that it passes on the value read above, or the default when there was none.
        QuorTreeAccess::SetGranted(packet, format.grantedSize);
    }

    // Takes the direct <Parameter> children only; those of nested nodes are read when their own
    // node is loaded.
    void LoadParameters(CNode& node, const pugi::xml_node& element) {
        for (pugi::xml_node child = element.child(kParameterElement); child;
             child = child.next_sibling(kParameterElement)) {
            const std::string name = XmlSafeText(child.attribute("name").as_string());
            if (name.empty()) {
                warnings_.Add("parameter without name skipped", [&] {
                    return "Load: parameter without name skipped in " + Describe(element);
                });
                continue;
            }
            // A parameter without a type attribute is taken as text.
            const char* typeName = child.attribute("type").as_string("VT_BSTR");
            VARIANT text(VT_BSTR);
            text.bstrVal = platform::Utf8ToUtf16(XmlSafeText(child.attribute("value").as_string()));
            // The vt set here names the type that ConvertVariant is to produce: with type "VT_I4",
            // the text "12" is to become the 32-bit number 12. A type name not in the table leaves
            // VT_EMPTY as the target.
            VARIANT value(VT_EMPTY);
            for (const TypeName& entry : kTypeNames) {
                if (std::strcmp(entry.name, typeName) == 0) value.vt = entry.vt;
            }
            if (FAILED(ConvertVariant(text, &value))) {
                // Kept as text, so that nothing of the file is lost.
                warnings_.Add("parameter kept as text", [&] {
                    return "Load: parameter \"" + Excerpt(name) + "\" of type \"" +
                           Excerpt(typeName) + "\" kept as text in " + Describe(element);
                });
                // The parameter is then a VT_BSTR, whatever type the file gave for it.
                value = text;
            }
            QuorTreeAccess::StoreParameter(node, name, value);
        }
    }

    // Belongs to Load, which must keep it alive as long as the loader and summarises it
    // afterwards.
    LoadWarnings& warnings_;
    // Ids claimed by any node element of the file, filled once by the constructor and not changed
    // after that.
    std::unordered_set<std::uint32_t> fileIds_;
    // Ids given to nodes so far, both those from the file and fresh ones.
    std::unordered_set<std::uint32_t> taken_;
    std::uint32_t maxFileId_ = 0;
    std::uint32_t nextId_ = 1;
};

// ---------------------------------------------------------------------------
// Saving

const char* ElementNameOf(const CNode& node) {
    if (dynamic_cast<const CPacket*>(&node) != nullptr) return "Packet";
    if (dynamic_cast<const CConnector*>(&node) != nullptr) return "Connector";
    return "System";
}

// A value whose type has no entry in kTypeNames is left out without a trace, since the loader
// could not name its type either.
void SaveParameters(pugi::xml_node& element, const CNode& node) {
    for (const auto& [name, value] : node.GetParameters()) {
        const char* typeName = TypeNameOf(value.vt);
        if (typeName == nullptr) continue;
        pugi::xml_node parameter = element.append_child(kParameterElement);
        // The temporary string lives until the end of the statement; pugixml copies the text into
        // the document, so nothing points to it afterwards.
        parameter.append_attribute("name") = XmlSafeText(name).c_str();
        parameter.append_attribute("type") = typeName;
        parameter.append_attribute("value") = XmlSafeText(ValueText(value)).c_str();
    }
}

// The attribute names here must match those in LoadPacketAttributes; a name changed on one side is
// silently lost on the next load.
void SavePacketAttributes(pugi::xml_node& element, const CPacket& packet) {
    element.append_attribute("dataType") = packet.GetDataType();
    if (packet.GetDataSizeLimit() > 0) element.append_attribute("dataSizeLimit") = packet.GetDataSizeLimit();
    const DataFormat& format = packet.GetDataFormat();
    // Without an announced format no format attribute is written, and the missing formatDataType
    // makes the loader stop at the same point.
    if (format.dataType == DT_NONE) return;
    element.append_attribute("formatDataType") = format.dataType;
    element.append_attribute("requestedSize") = format.requestedSize;
    element.append_attribute("dataSizeMax") = format.grantedSize;
    if (!format.defaultData.empty()) {
        element.append_attribute("defaultDataSize") = static_cast<unsigned>(format.defaultData.size());
    }
    // For other data types these fields are not written, so after a load they have the defaults of
    // DataFormat.
    if (format.dataType == DT_MOTION_VIDEO) {
        element.append_attribute("width") = format.width;
        element.append_attribute("height") = format.height;
        element.append_attribute("pixelFormat") = format.pixelFormat;
        element.append_attribute("codecId") = format.codecId;
        element.append_attribute("framesPerGop") = format.framesPerGop;
        element.append_attribute("formatBlock") = ToHex(format.formatBlock).c_str();
        element.append_attribute("extraData") = ToHex(format.extraData).c_str();
    }
}

// Writes the node and then its subtree, depth first, so children keep their order. The id is
// written as well, and a later load gives it back through TakeId as long as it is unique.
void SaveNode(pugi::xml_node& parent, const CNode& node) {
    pugi::xml_node element = parent.append_child(ElementNameOf(node));
    element.append_attribute("type") = node.GetType();
    element.append_attribute("subtype") = node.GetSubtype();
    element.append_attribute("id") = node.GetId();
    element.append_attribute("name") = XmlSafeText(node.GetName()).c_str();
    element.append_attribute("active") = node.IsActive();
    if (const auto* quorNode = dynamic_cast<const CQuorNode*>(&node)) {
        element.append_attribute("sampleRate") = FormatDouble(quorNode->GetSampleRate()).c_str();
    }
    element.append_attribute("status") = node.GetStatusCode();
    element.append_attribute("statusText") = XmlSafeText(node.GetStatusText()).c_str();
    if (const auto* packet = dynamic_cast<const CPacket*>(&node)) SavePacketAttributes(element, *packet);
    SaveParameters(element, node);
    for (const auto& child : QuorTreeAccess::Children(node)) SaveNode(element, *child);
}

// Writes the document to a file descriptor, whole or not at all.
struct FileWriter : pugi::xml_writer {
    int fd;
    bool failed = false;
    int error = 0;
    explicit FileWriter(int f) : fd(f) {}
    void write(const void* data, size_t size) override {
        const auto* bytes = static_cast<const char*>(data);
        // write may accept less than was asked. If 8192 of 32768 bytes are taken, the loop goes on
        // with the remaining 24576.
        while (!failed && size > 0) {
            const ssize_t written = ::write(fd, bytes, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                failed = true;
                // A return of 0 sets no errno, so a full disk is reported in its place.
                error = written < 0 ? errno : ENOSPC;
                return;
            }
            bytes += written;
            size -= static_cast<size_t>(written);
        }
    }
};

// The process id keeps processes apart and the counter keeps saves within one process apart, as in
// "q.xml.tmp.812.0". The name stays in the target's folder, because rename cannot move a file to
// another file system.
std::string TemporaryPath(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

// The file a save replaces: the path itself, or the end of its chain of
// symbolic links (which may not exist yet). False with errno on a loop or an
// unreadable link.
bool FollowLinks(const std::string& path, std::string* target) {
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat info {};
        // A failing lstat also ends the chain with true. Save then calls stat on the result and
        // decides there whether the file is merely new or cannot be reached.
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            *target = current;
            return true;
        }
        std::string link(PATH_MAX, '\0');
        const ssize_t length = ::readlink(current.c_str(), link.data(), link.size());
        if (length < 0) return false;
        // readlink cuts a long target without an error and adds no terminator, so a completely
        // filled buffer may hold half a path and is refused.
        if (static_cast<std::size_t>(length) >= link.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        link.resize(static_cast<std::size_t>(length));
        // A relative link is relative to the folder that holds it.
        const std::size_t slash = current.rfind('/');
        // If "/etc/q/main.xml" links to "../shared/main.xml", the next path is
        // "/etc/q/../shared/main.xml". Without a slash in current, the link already counts from
        // the working folder.
        if (link.front() != '/' && slash != std::string::npos) link = current.substr(0, slash + 1) + link;
        current = link;
    }
    errno = ELOOP;
    return false;
}

// "a.xml" gives ".", "/a.xml" gives "/", and "/etc/q/a.xml" gives "/etc/q". The result is opened
// by Save to sync the folder entry.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Goes by parameter names, not values: "DbPassword" counts, in any case and at any depth of the
// tree, even when its value is empty.
bool HoldsPassword(const CNode& node) {
    for (const auto& [name, value] : node.GetParameters()) {
        std::string lower = name;
        // tolower is undefined for negative values, which a plain char has for non-ASCII bytes,
        // hence the cast to unsigned char.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("password") != std::string::npos) return true;
    }
    for (const auto& child : QuorTreeAccess::Children(node)) {
        if (HoldsPassword(*child)) return true;
    }
    return false;
}

// Gives the new file the owner and mode of the one it replaces; with
// ownerOnly, group and others keep no right (a file that holds a password).
// The owner first: changing it clears set-id bits that the mode then restores.
bool KeepOwnerAndMode(int fd, const struct stat& original, bool ownerOnly) {
    struct stat made {};
    if (::fstat(fd, &made) != 0) return false;
    // fchown is called only for a real difference, since a process without privileges may usually
    // not give files away. When it is needed and fails, Save gives up and leaves the old file in
    // place.
    if ((made.st_uid != original.st_uid || made.st_gid != original.st_gid) &&
        ::fchown(fd, original.st_uid, original.st_gid) != 0) {
        return false;
    }
    // With ownerOnly, 0644 & 07700 gives 0600; otherwise 07777 keeps all permission bits and drops
    // the file type bits of st_mode.
    const mode_t mode = original.st_mode & (ownerOnly ? 07700 : 07777);
    return ::fchmod(fd, mode) == 0;
}

// Reads the whole configuration file into content. Anything but a regular
// file is refused before it is opened: a FIFO or a device would block the
// caller or never end.
HRESULT ReadConfigurationFile(const std::string& path, std::string* content) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        Fail("Load: cannot open \"" + path + "\": " + std::strerror(errno));
        return E_FAIL;
    }
    if (!S_ISREG(info.st_mode)) {
        Fail("Load: \"" + path + "\" is not a regular file");
        return E_FAIL;
    }
    // Non-blocking, and checked again on what was opened: the path may
    // have been replaced in between.
    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
        Fail("Load: cannot open \"" + path + "\": " + std::strerror(errno));
        return E_FAIL;
    }
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        Fail("Load: \"" + path + "\" is not a regular file");
        return E_FAIL;
    }
    // Collected in a local string, so content is unchanged when reading fails half-way.
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            Fail("Load: cannot read \"" + path + "\": " + std::strerror(errno));
            return E_FAIL;
        }
        if (got == 0) break;
        // The limit is checked on the bytes really read, before they are appended. The size that
        // fstat reports is not relied on, as the file may grow during the read.
        if (bytes.size() + static_cast<std::size_t>(got) > static_cast<std::size_t>(kMaxFileBytes)) {
            Fail("Load: \"" + path + "\" is larger than " + std::to_string(kMaxFileBytes) + " bytes");
            return E_FAIL;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    *content = std::move(bytes);
    return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// CQuorConfiguration

HRESULT CQuorConfiguration::Load(const std::string& path, const std::string& driverGuid) {
    // Comes before any check, so a failed load leaves an empty tree and not the previous
    // configuration.
    Clear();
    try {
        std::string content;
        if (FAILED(ReadConfigurationFile(path, &content))) return E_FAIL;

        pugi::xml_document document;
        const pugi::xml_parse_result parsed =
            document.load_buffer(content.data(), content.size(), pugi::parse_default);
        if (!parsed) {
            Fail("Load: \"" + path + "\" is not valid XML: " + parsed.description() +
                 " at offset " + std::to_string(parsed.offset));
            return E_FAIL;
        }
        int roots = 0;
        for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
            // The comparison adds 1 for an element and 0 for anything else, such as a comment or a
            // declaration.
            roots += node.type() == pugi::node_element;
        }
        // A second root would be dropped by the next save without a word.
        if (roots > 1) {
            Fail("Load: \"" + path + "\" has " + std::to_string(roots) +
                 " root elements; a configuration has one");
            return E_FAIL;
        }
        // With no element at all this is a null node; pugixml gives it an empty name, so the
        // comparison below refuses the file.
        const pugi::xml_node root = document.document_element();
        if (std::strcmp(root.name(), kRootElement) != 0) {
            Fail("Load: \"" + path + "\" has no <Configuration> root");
            return E_FAIL;
        }
        const std::string fileGuid = root.attribute("driver").as_string();
        if (!EqualsIgnoringCase(fileGuid, driverGuid)) {
            Fail("Load: \"" + path + "\" belongs to driver \"" + Excerpt(fileGuid) + "\", not \"" +
                 driverGuid + "\"");
            return E_FAIL;
        }

        // The caller's spelling is stored, which may differ from the file's in upper and lower
        // case.
        SetDriverGuid(driverGuid);
        LoadWarnings warnings;
        // Constructing the loader collects the ids, so it must see the complete root before
        // LoadChildren makes the first node.
        Loader loader(root, warnings);
        loader.LoadRootAttributes(*this, root);
        loader.LoadChildren(*this, root, 0);
        // Reached only when the whole tree was loaded. Warnings about skipped parts do not change
        // the result, which is still S_OK.
        warnings.Summarise();
        return S_OK;
    } catch (const TooManyChildren& refused) {
        // Nodes attached before the limit was hit are already in the tree; without this the caller
        // would be left with part of the file.
        Clear();
        Fail("Load: \"" + path + "\" has more than " + std::to_string(kMaxChildNodes) +
             " nodes under " + refused.parent + "; refused");
        return E_FAIL;
    } catch (const std::bad_alloc&) {
        Clear();
        Fail("Load: out of memory reading \"" + path + "\"");
        return E_OUTOFMEMORY;
    } catch (...) {
        Clear();
        Fail("Load: unexpected failure reading \"" + path + "\"");
        return E_FAIL;
    }
}

HRESULT CQuorConfiguration::Save(const std::string& path) const {
    // Declared outside the try block so that the handler at the end can remove the file. Empty
    // means that there is nothing to remove.
    std::string temporary;
    try {
        pugi::xml_document document;
        pugi::xml_node declaration = document.append_child(pugi::node_declaration);
        declaration.append_attribute("version") = "1.0";
        declaration.append_attribute("encoding") = "UTF-8";
        pugi::xml_node root = document.append_child(kRootElement);
        root.append_attribute("driver") = XmlSafeText(GetDriverGuid()).c_str();
        root.append_attribute("status") = GetStatusCode();
        root.append_attribute("statusText") = XmlSafeText(GetStatusText()).c_str();
        SaveParameters(root, *this);
        for (const auto& child : QuorTreeAccess::Children(*this)) SaveNode(root, *child);

        // The file replaced is the one at the end of the path's links, so a
        // link stays a link and its target gets the new content.
        std::string target;
        if (!FollowLinks(path, &target)) {
            Fail("Save: cannot follow the links of \"" + path + "\": " + std::strerror(errno));
            return E_FAIL;
        }
        struct stat original {};
        const bool exists = ::stat(target.c_str(), &original) == 0;
        // ENOENT alone means a new file. After any other error it is unknown what is there, so its
        // owner and mode could not be kept.
        if (!exists && errno != ENOENT) {
            Fail("Save: cannot reach \"" + target + "\": " + std::strerror(errno));
            return E_FAIL;
        }
        if (exists && !S_ISREG(original.st_mode)) {
            Fail("Save: \"" + target + "\" is not a regular file");
            return E_FAIL;
        }

        // Written beside the target and renamed over it, so that a reader
        // never sees half a file. Created for its owner only until it has the
        // mode of the file it replaces. A file that holds a password is its
        // owner's alone from its creation on, whatever the old file allowed:
        // it never passes through a mode that lets others read it.
        const bool ownerOnly = HoldsPassword(*this);
        // A new file without a password gets 0666 less the umask, like an ordinary file. A new one
        // with a password keeps 0600, as KeepOwnerAndMode runs only when there is an old file.
        const mode_t createMode = exists || ownerOnly ? 0600 : 0666;
        temporary = TemporaryPath(target);
        platform::UniqueFd file(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, createMode));
        if (file.get() < 0) {
            Fail("Save: cannot create \"" + temporary + "\": " + std::strerror(errno));
            // O_EXCL fails if the name is already taken; that file belongs to someone else, so the
            // handler below must not delete it.
            temporary.clear();
            return E_FAIL;
        }
        FileWriter writer(file.get());
        document.save(writer, "  ", pugi::format_default, pugi::encoding_utf8);
        // Other calls may have changed errno since the failed write, and the message further down
        // reads it.
        if (writer.failed) errno = writer.error;
        bool ok = !writer.failed;
        if (ok && exists && !KeepOwnerAndMode(file.get(), original, ownerOnly)) {
            Fail("Save: cannot keep the owner and mode of \"" + target + "\": " + std::strerror(errno));
            file.reset();
            std::remove(temporary.c_str());
            return E_FAIL;
        }
        // The content must be on disk before the rename. Otherwise a crash could leave the final
        // name on an incomplete file, with the old one gone.
        ok = ok && ::fsync(file.get()) == 0;
        // reset stands first so that the file is closed even when ok is already false; its result
        // counts too, as a write error can show up as late as the close.
        ok = file.reset() && ok;
        if (!ok) {
            Fail("Save: cannot write \"" + temporary + "\": " + std::strerror(errno));
            std::remove(temporary.c_str());
            return E_FAIL;
        }
        // rename swaps the name in one step: other processes find either the old file or the new
        // one. If it fails, the old file is untouched.
        if (std::rename(temporary.c_str(), target.c_str()) != 0) {
            Fail("Save: cannot replace \"" + target + "\": " + std::strerror(errno));
            std::remove(temporary.c_str());
            return E_FAIL;
        }
        // The rename itself reaches the disk with its folder.
        platform::UniqueFd folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The result is ignored on purpose: the new file is already in place, so reporting a
        // failed save would be wrong.
        if (folder.get() >= 0) (void)::fsync(folder.get());
        return S_OK;
    } catch (...) {
        if (!temporary.empty()) std::remove(temporary.c_str());
        Fail("Save: unexpected failure writing \"" + path + "\"");
        return E_FAIL;
    }
}
