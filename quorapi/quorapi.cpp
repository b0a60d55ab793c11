// The node tree of the host library stand-in: nodes and their children,
// parameters with their type conversions, packets and their data formats.
// The configuration file lives in config_file.cpp, library-wide state in
// library.cpp.

#include "quorapi/quorapi.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "platform/text.h"
#include "quorapi/internal.h"

namespace {

// Result codes of a parameter that is there but does not fit the asked type.
constexpr HRESULT kTypeMismatch = static_cast<HRESULT>(0x80020005u);  // DISP_E_TYPEMISMATCH
constexpr HRESULT kOverflow = static_cast<HRESULT>(0x8002000Au);      // DISP_E_OVERFLOW
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80020004u);      // DISP_E_PARAMNOTFOUND

// WriteParameter lets only these types into the store and ReadParameter lets only these be asked
// for. A new type also needs its case in ToNumber, ConvertVariant and ValueText, or it would be
// accepted here and then fail to convert or read as empty text.
bool IsKnownType(VARENUM vt) {
    switch (vt) {
        case VT_UI1: case VT_UI2: case VT_UI4: case VT_I4:
        case VT_BOOL: case VT_BSTR: case VT_R8:
            return true;
        default:
            return false;
    }
}

// A stored value seen as a number. Booleans count as 1 and 0 (not -1), so
// that a flag reads back as 1 into an unsigned field.
struct Number {
    // Says which of the two values below counts. Integers stay apart from reals so that they are
    // range-checked exactly, and 64 bits hold both the whole VT_UI4 and the whole VT_I4 range.
    bool isInteger = true;
    std::int64_t integer = 0;
    double real = 0.0;
};

// Widens a stored value without judging its range, which is left to ToInteger. False means the
// value is no number at all, and the callers turn that into kTypeMismatch.
bool ToNumber(const VARIANT& source, Number* number) {
    switch (source.vt) {
        case VT_UI1: number->integer = source.bVal; return true;
        case VT_UI2: number->integer = source.uiVal; return true;
        case VT_UI4: number->integer = source.ulVal; return true;
        case VT_I4: number->integer = source.lVal; return true;
        case VT_BOOL: number->integer = source.boolVal != 0 ? 1 : 0; return true;
        case VT_R8:
            number->isInteger = false;
            number->real = source.dblVal;
            return true;
        case VT_BSTR: {
            const std::string text = platform::Utf16ToUtf8(source.bstrVal);
            // Integer syntax goes first because it also takes hexadecimal: "0x1F" gives 31. What
            // it refuses is tried as a real, so "3.7" becomes 3.7, and a digit string too long for
            // int64 becomes a large real that ToInteger reports as kOverflow, not as a mismatch.
            if (quorapi::detail::ParseInteger(text, &number->integer)) return true;
            number->isInteger = false;
            return quorapi::detail::ParseDouble(text, &number->real);
        }
        default:
            return false;
    }
}

// An integer target in [low, high]. Reals round to the nearest integer, half
// to even, as the host's variant conversion does.
HRESULT ToInteger(const VARIANT& source, std::int64_t low, std::int64_t high,
                  std::int64_t* value) {
    Number number;
    if (!ToNumber(source, &number)) return kTypeMismatch;
    if (!number.isInteger) {
        // With the default rounding mode 2.5 gives 2 and 3.5 gives 4. Rounding comes before the
        // range check, so 255.4 still fits a VT_UI1 while 255.5 becomes 256 and overflows.
        const double rounded = std::nearbyint(number.real);
        // Written as a negated "inside the range" so that NaN, for which every comparison is
        // false, also ends as kOverflow. The check has to precede the cast, since casting a real
        // that int64 cannot hold is undefined.
        if (!(rounded >= static_cast<double>(low) && rounded <= static_cast<double>(high))) {
            return kOverflow;
        }
        number.integer = static_cast<std::int64_t>(rounded);
    }
    if (number.integer < low || number.integer > high) return kOverflow;
    *value = number.integer;
    return S_OK;
}

}  // namespace

namespace quorapi::detail {

// The caller chooses the wanted type by setting target->vt beforehand. Each case writes only the
// member that belongs to that type, and only once the conversion has worked.
HRESULT ConvertVariant(const VARIANT& source, VARIANT* target) {
    std::int64_t integer = 0;
    HRESULT hr = S_OK;
    switch (target->vt) {
        case VT_UI1:
            hr = ToInteger(source, 0, std::numeric_limits<std::uint8_t>::max(), &integer);
            if (SUCCEEDED(hr)) target->bVal = static_cast<std::uint8_t>(integer);
            return hr;
        case VT_UI2:
            hr = ToInteger(source, 0, std::numeric_limits<std::uint16_t>::max(), &integer);
            if (SUCCEEDED(hr)) target->uiVal = static_cast<std::uint16_t>(integer);
            return hr;
        case VT_UI4:
            hr = ToInteger(source, 0, std::numeric_limits<std::uint32_t>::max(), &integer);
            if (SUCCEEDED(hr)) target->ulVal = static_cast<std::uint32_t>(integer);
            return hr;
        case VT_I4:
            hr = ToInteger(source, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max(), &integer);
            if (SUCCEEDED(hr)) target->lVal = static_cast<std::int32_t>(integer);
            return hr;
        case VT_BOOL: {
            bool flag = false;
            // Text goes through ParseFlag rather than ToNumber so that "true" and "false" are
            // understood. Fractions are not: the text "1.5" is a mismatch here, although a stored
            // real 1.5 counts as true.
            if (source.vt == VT_BSTR) {
                if (!ParseFlag(platform::Utf16ToUtf8(source.bstrVal), &flag)) return kTypeMismatch;
            } else {
                Number number;
                if (!ToNumber(source, &number)) return kTypeMismatch;
                // No rounding takes place, so a real 0.4 is true as a flag although it reads as 0
                // into an integer type.
                flag = number.isInteger ? number.integer != 0 : number.real != 0.0;
            }
            target->boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        }
        case VT_R8: {
            Number number;
            if (!ToNumber(source, &number)) return kTypeMismatch;
            target->dblVal = number.isInteger ? static_cast<double>(number.integer) : number.real;
            return S_OK;
        }
        case VT_BSTR:
            // Text is copied as it stands, without a detour through UTF-8. Other types take the
            // spelling of ValueText, so a flag becomes "true" or "false" here and not 1 or 0.
            target->bstrVal = source.vt == VT_BSTR ? source.bstrVal
                                                   : platform::Utf8ToUtf16(ValueText(source));
            return S_OK;
        default:
            return E_INVALIDARG;
    }
}

std::string ValueText(const VARIANT& value) {
    switch (value.vt) {
        case VT_UI1: return std::to_string(value.bVal);
        case VT_UI2: return std::to_string(value.uiVal);
        case VT_UI4: return std::to_string(value.ulVal);
        case VT_I4: return std::to_string(value.lVal);
        case VT_BOOL: return value.boolVal != 0 ? "true" : "false";
        case VT_R8: return FormatDouble(value.dblVal);
        case VT_BSTR: return platform::Utf16ToUtf8(value.bstrVal);
        default: return std::string();
    }
}

}  // namespace quorapi::detail

namespace {

// Walks depth first and in child order, listing a packet before the packets below it. The indexes
// of CSystem::GetPacket rest on this order. The start node itself is not listed.
void CollectPackets(const CNode& node, std::vector<CPacket*>* packets) {
    for (const auto& child : QuorTreeAccess::Children(node)) {
        if (auto* packet = dynamic_cast<CPacket*>(child.get())) packets->push_back(packet);
        CollectPackets(*child, packets);
    }
}

void DestroyChildren(std::vector<std::unique_ptr<CNode>>& children) {
    // Last made, first destroyed; the parent's list no longer holds a node
    // while its destructor runs.
    while (!children.empty()) {
        std::unique_ptr<CNode> child = std::move(children.back());
        children.pop_back();
        child.reset();
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// QuorTreeAccess

CNode* QuorTreeAccess::Attach(CNode& parent, std::unique_ptr<CNode> child, std::uint16_t subtype,
                              std::uint32_t id) {
    // The links are set before the node enters the list, so whatever is found among the children
    // already knows its parent and id. The returned pointer is only borrowed, and it stays good
    // when the list grows because the list holds pointers to the nodes, not the nodes themselves.
    child->parent_ = &parent;
    child->subtype_ = subtype;
    child->id_ = id;
    parent.children_.push_back(std::move(child));
    return parent.children_.back().get();
}

CNode* QuorTreeAccess::AddChild(CNode& parent, std::uint16_t type, std::uint16_t subtype) {
    // Checked before the factory runs, so that a full parent does not cause a node to be made and
    // thrown away.
    if (parent.children_.size() >= kMaxChildNodes) return nullptr;
    std::unique_ptr<CNode> child;
    try {
        // The raw pointer from the factory is owned from here on, and is freed if a later step
        // throws.
        child.reset(parent.CreateChildNode(type, subtype));
    } catch (...) {
        return nullptr;
    }
    if (!child) return nullptr;
    // The new node is not yet linked when the id is chosen, so its own initial id plays no part in
    // the search.
    CNode* node = Attach(parent, std::move(child), subtype, FreshIdInTree(parent));
    // The node has no stored parameters yet; it reads its defaults.
    (void)node->ReadParameterList();
    // The result of ReadParameterList is dropped on purpose: a node that reports a failure stays
    // in the tree and is returned all the same.
    return node;
}

void QuorTreeAccess::StoreParameter(CNode& node, const std::string& name, const VARIANT& value) {
    // The index maps a name to a position in parameters_. The size before the append is the
    // position the new entry will get, so the first name maps to 0 and the second to 1. A known
    // name keeps its position, and both value and type are replaced.
    const auto [found, added] = node.parameterIndex_.try_emplace(name, node.parameters_.size());
    if (!added) {
        node.parameters_[found->second].second = value;
        return;
    }
    try {
        node.parameters_.emplace_back(name, value);
    } catch (...) {
        // Without this the index would keep a name whose position lies past the end of the list,
        // and the next lookup would read there.
        node.parameterIndex_.erase(found);
        throw;
    }
}

// The result points into the node's own storage and is no copy. ReadParameter converts from it at
// once and does not keep it.
const VARIANT* QuorTreeAccess::FindParameter(const CNode& node, const std::string& name) {
    const auto found = node.parameterIndex_.find(name);
    return found == node.parameterIndex_.end() ? nullptr : &node.parameters_[found->second].second;
}

// Ids are unique across the whole tree, not just among siblings, so the search climbs to the root
// first and then visits every node. Each call therefore costs time in proportion to the size of
// the tree. With ids 1, 2 and 7 the answer is 8, and the gap is left alone.
std::uint32_t QuorTreeAccess::FreshIdInTree(const CNode& node) {
    const CNode* root = &node;
    while (root->parent_ != nullptr) root = root->parent_;
    std::uint32_t maxId = 0;
    std::vector<std::uint32_t> ids;
    // An explicit stack instead of recursion. The visiting order does not matter, as only the
    // maximum and the set of ids are used.
    std::vector<const CNode*> pending{root};
    while (!pending.empty()) {
        const CNode* current = pending.back();
        pending.pop_back();
        if (current->id_ > maxId) maxId = current->id_;
        ids.push_back(current->id_);
        for (const auto& child : current->children_) pending.push_back(child.get());
    }
    if (maxId < UINT32_MAX) return maxId + 1;
    // The file used the largest id: one above it would wrap to 0, so take
    // the smallest id still free.
    std::sort(ids.begin(), ids.end());
    // Starts at 1 because 0 is never handed out. With sorted ids 0, 1, 1, 2, 4, 0xFFFFFFFF the
    // candidate goes to 2 at the first 1, ignores the second, goes to 3 at the 2 and stops at the
    // 4, giving 3.
    std::uint32_t candidate = 1;
    for (const std::uint32_t id : ids) {
        if (id > candidate) break;
        if (id == candidate) ++candidate;
    }
    return candidate;
}

// ---------------------------------------------------------------------------
// CNode

CNode::CNode() = default;

// By now the derived part of this node is already gone, so a child's destructor may rely on no
// more of its parent than the CNode part. Children that need more have to be destroyed earlier, as
// CQuorConfigurationBase::Clear can do.
CNode::~CNode() { DestroyChildren(children_); }

std::uint16_t CNode::GetType() const { return 0; }

// Capped at 65535, since a plain cast would turn 65536 children into a count of 0.
std::uint16_t CNode::GetChildNodeCount() const {
    return static_cast<std::uint16_t>(
        std::min<std::size_t>(children_.size(), std::numeric_limits<std::uint16_t>::max()));
}

CNode* CNode::GetChildNode(std::uint16_t index) const {
    return index < children_.size() ? children_[index].get() : nullptr;
}

// The base factory makes nothing, which AddChild passes on as null.
CNode* CNode::CreateChildNode(std::uint16_t, std::uint16_t) { return nullptr; }

HRESULT CNode::ReadParameterList() { return S_OK; }

// Code and text change together under one lock. The getters lock separately, so a code and a text
// read one after the other may stem from two different calls.
void CNode::SetStatus(std::int32_t code, const std::string& text) {
    std::lock_guard lock(statusMutex_);
    statusCode_ = code;
    statusText_ = text;
}

std::int32_t CNode::GetStatusCode() const {
    std::lock_guard lock(statusMutex_);
    return statusCode_;
}

std::string CNode::GetStatusText() const {
    std::lock_guard lock(statusMutex_);
    return statusText_;
}

// ---------------------------------------------------------------------------
// CQuorNode

CQuorNode::CQuorNode() = default;
CQuorNode::~CQuorNode() = default;

// The type set in value->vt on entry is the type asked for. With the text "300" stored, VT_UI2
// yields 300, while VT_UI1 returns kOverflow and leaves the value untouched.
HRESULT CQuorNode::ReadParameter(const std::string& name, VARIANT* value) const {
    if (value == nullptr) return E_POINTER;
    if (!IsKnownType(value->vt)) return E_INVALIDARG;
    const VARIANT* stored = QuorTreeAccess::FindParameter(*this, name);
    if (stored == nullptr) return kNotFound;
    // Convert into a copy, so that a failure leaves the caller's value as it was.
    VARIANT converted(value->vt);
    const HRESULT hr = quorapi::detail::ConvertVariant(*stored, &converted);
    if (FAILED(hr)) return hr;
    *value = std::move(converted);
    return S_OK;
}

// Keeps the value in the type it came in; conversion waits until ReadParameter.
HRESULT CQuorNode::WriteParameter(const std::string& name, const VARIANT& value) {
    if (name.empty() || !IsKnownType(value.vt)) return E_INVALIDARG;
    QuorTreeAccess::StoreParameter(*this, name, value);
    return S_OK;
}

CNode* CQuorNode::AddChildNode(std::uint16_t type, std::uint16_t subtype) {
    return QuorTreeAccess::AddChild(*this, type, subtype);
}

HRESULT CQuorNode::SetSampleRate(double rate, std::int32_t) {
    // The negated comparison also refuses NaN, and isfinite refuses infinity. A rate of 0 is
    // accepted.
    if (!(rate >= 0.0) || !std::isfinite(rate)) return E_INVALIDARG;
    sampleRate_.store(rate);
    return S_OK;
}

// ---------------------------------------------------------------------------
// CSystem

std::uint16_t CSystem::GetPacketCount() const {
    // The packets are gathered afresh on each call, here and in GetPacket, so there is no cached
    // list to keep up to date. An index means the same packet only as long as the tree does not
    // change.
    std::vector<CPacket*> packets;
    CollectPackets(*this, &packets);
    return static_cast<std::uint16_t>(
        std::min<std::size_t>(packets.size(), std::numeric_limits<std::uint16_t>::max()));
}

CPacket* CSystem::GetPacket(std::uint16_t index) const {
    std::vector<CPacket*> packets;
    CollectPackets(*this, &packets);
    return index < packets.size() ? packets[index] : nullptr;
}

// ---------------------------------------------------------------------------
// CPacket

std::int32_t CPacket::Grant(std::int32_t requested) const {
    // The smallest of the request and both limits wins, and a limit of 0 or less means none. A
    // request of 1000 with a packet limit of 500 and a library limit of 800 is granted 500. The
    // library limit is read at this moment, so changing it later does not alter a size already
    // granted.
    std::int32_t granted = requested;
    for (const std::int32_t limit : {dataSizeLimit_, quorapi::GetDataSizeLimit()}) {
        if (limit > 0 && granted > limit) granted = limit;
    }
    return granted;
}

namespace {

std::vector<std::uint8_t> CopyBlock(const void* data, std::int32_t size) {
    // An empty block never touches the pointer, which may then be null. For other sizes the
    // callers have checked it with BlockIsValid.
    if (size <= 0) return {};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

bool BlockIsValid(const void* data, std::int32_t size) {
    return size >= 0 && (data != nullptr || size == 0);
}

}  // namespace

// A maxSize above the limits is no error: the call succeeds with a smaller grantedSize, and
// requestedSize keeps what was asked for.
HRESULT CPacket::SetDataFormatDynamic(std::uint16_t type, const void* defaultData,
                                      std::int32_t maxSize, std::int32_t defaultSize) {
    if (maxSize < 0 || !BlockIsValid(defaultData, defaultSize)) return E_INVALIDARG;
    try {
        // Built aside and moved in only when complete, so that running out of memory leaves the
        // previous format in force. Starting from a fresh DataFormat also means that no field of
        // an earlier motion format survives.
        DataFormat format;
        format.dataType = type;
        format.requestedSize = maxSize;
        format.grantedSize = Grant(maxSize);
        format.defaultData = CopyBlock(defaultData, defaultSize);
        format_ = std::move(format);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Written only after the new format is in place, so a failed call changes neither of the two.
    grantedSize_.store(format_.grantedSize);
    return S_OK;
}

// Follows the same steps as SetDataFormatDynamic but fixes the data type and fills the picture
// fields. Both blocks are copied, so the caller may release its buffers once the call returns.
HRESULT CPacket::SetDataFormatMotion(const void* formatBlock, std::int32_t maxSize,
                                     std::int32_t formatBlockSize, std::int32_t width,
                                     std::int32_t height, std::int32_t pixelFormat,
                                     std::int32_t codecId, std::int32_t extraDataSize,
                                     const void* extraData, std::int32_t framesPerGop) {
    if (maxSize < 0 || !BlockIsValid(formatBlock, formatBlockSize) ||
        !BlockIsValid(extraData, extraDataSize)) {
        return E_INVALIDARG;
    }
    try {
        DataFormat format;
        format.dataType = DT_MOTION_VIDEO;
        format.requestedSize = maxSize;
        format.grantedSize = Grant(maxSize);
        format.formatBlock = CopyBlock(formatBlock, formatBlockSize);
        format.width = width;
        format.height = height;
        format.pixelFormat = pixelFormat;
        format.codecId = codecId;
        format.extraData = CopyBlock(extraData, extraDataSize);
        format.framesPerGop = framesPerGop;
        format_ = std::move(format);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    grantedSize_.store(format_.grantedSize);
    return S_OK;
}

// ---------------------------------------------------------------------------
// CQuorConfigurationBase

CQuorConfigurationBase::CQuorConfigurationBase() = default;
CQuorConfigurationBase::~CQuorConfigurationBase() = default;

// Removes the children with all that hangs below them; the configuration node itself keeps its
// parameters and status. Pointers obtained earlier from AddSystem or GetChildNode are dangling
// afterwards.
void CQuorConfigurationBase::Clear() {
    DestroyChildren(QuorTreeAccess::Children(*this));
}

// The new system belongs to the configuration, and callers must not delete it. Null has the same
// causes as in AddChild: a full parent, or a factory that makes nothing or throws.
CNode* CQuorConfigurationBase::AddSystem(std::uint16_t type, std::uint16_t subtype) {
    return QuorTreeAccess::AddChild(*this, type, subtype);
}
