#pragma once

// Stand-in for the host's acquisition library: the configuration tree kept in
// an XML file, node parameters, packet data formats, time stamps and traces.
//
// The library owns every node of the tree and destroys it through its virtual
// destructor. Nodes are created only through their parent's CreateChildNode,
// so a driver's own classes stand in the tree. Text inside the library is
// UTF-8; parameter texts (VT_BSTR) are UTF-16 as on the host.
//
// Threads: the tree is built, walked and changed on the host's calling thread.
// Traces, time stamps, node status, sample rates and the read accessors may be
// called from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/win32/types.h"
#include "quorapi/export.h"
#include "quorapi/variant.h"

// Data types of a packet (ET_DATA_TYPE).
enum ET_DATA_TYPE : std::uint16_t {
    DT_NONE = 0,
    DT_PICTURE_DYNAMIC = 4098,  // one picture of dynamic size per sample
    DT_MOTION_VIDEO = 4100,     // one group of pictures per sample
};

// Child indices are 16-bit: a node has at most this many children. Load
// refuses a file with more under one node; AddSystem and AddChildNode make
// no more.
inline constexpr std::size_t kMaxChildNodes = 65535;

// Node type codes the library passes to CreateChildNode.
enum ET_NODE_TYPE : std::uint16_t {
    NT_SYSTEM = 16,
    NT_CONNECTOR = 21,
    NT_PACKET = 48,
};

class CNode;
class CPacket;

class QUORAPI_EXPORT CNode {
public:
    CNode();
    virtual ~CNode();
    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;

    // Node type code (ET_NODE_TYPE, 0 for the configuration root) and the
    // subtype the node was created with.
    virtual std::uint16_t GetType() const;
    std::uint16_t GetSubtype() const { return subtype_; }
    virtual bool IsQuorNode() const { return false; }
    virtual bool IsChannel() const { return false; }

    virtual std::uint16_t GetChildNodeCount() const;
    virtual CNode* GetChildNode(std::uint16_t index) const;

    // Factory hook: returns a new node for the library to own, or null when
    // this node makes no child of that kind. The library's own version makes
    // none.
    virtual CNode* CreateChildNode(std::uint16_t type, std::uint16_t subtype);

    // Called after the node's parameters are stored (load, add). Returns 0.
    virtual HRESULT ReadParameterList();

    std::uint32_t GetId() const { return id_; }
    const std::string& GetName() const { return name_; }  // UTF-8
    void SetName(const std::string& name) { name_ = name; }
    CNode* GetParent() const { return parent_; }

    bool IsValid() const { return valid_; }
    void SetValid(bool valid) { valid_ = valid; }
    bool IsActive() const { return active_; }
    void SetActive(bool active) { active_ = active; }
    bool IsValidAndActive() const { return valid_ && active_; }

    // Status codes: 0 fine, 1 error, 3 warning. Any thread.
    void SetStatus(std::int32_t code, const std::string& text);
    std::int32_t GetStatusCode() const;
    std::string GetStatusText() const;

    // Parameters as stored, in order (name, value); host thread.
    const std::vector<std::pair<std::string, VARIANT>>& GetParameters() const { return parameters_; }

private:
    // The library's loader, saver and AddSystem/AddChildNode reach the tree
    // through this one friend.
    friend struct QuorTreeAccess;

    std::uint32_t id_ = 0;
    std::uint16_t subtype_ = 0;
    std::string name_;
    CNode* parent_ = nullptr;
    bool valid_ = true;
    bool active_ = true;
    mutable std::mutex statusMutex_;
    std::int32_t statusCode_ = 0;    // guarded by statusMutex_
    std::string statusText_;         // guarded by statusMutex_
    std::vector<std::unique_ptr<CNode>> children_;
    std::vector<std::pair<std::string, VARIANT>> parameters_;
    // Position of each name in parameters_, so that a node with many
    // parameters is loaded and read in linear time.
    std::unordered_map<std::string, std::size_t> parameterIndex_;
};

class QUORAPI_EXPORT CQuorNode : public CNode {
public:
    CQuorNode();
    ~CQuorNode() override;

    bool IsQuorNode() const override { return true; }

    // Library start and end. InitLibrary takes "key=value;..." settings:
    //   trace=PATH       trace lines go to that file ("stderr", "none")
    //   dataSizeLimit=N  no packet is granted more than N bytes
    // An unknown key or a malformed value is refused with a negative result.
    static HRESULT InitLibrary(const std::string& text);
    static HRESULT ExitLibrary();

    // Reads the named parameter into value, converted to the type preset in
    // value->vt. Negative when absent or not convertible; value then keeps
    // what the caller put there.
    HRESULT ReadParameter(const std::string& name, VARIANT* value) const;
    // Stores the parameter with the value's type; written back on save.
    HRESULT WriteParameter(const std::string& name, const VARIANT& value);

    // Adds a child made by CreateChildNode(type, subtype); null on failure.
    CNode* AddChildNode(std::uint16_t type, std::uint16_t subtype);

    double GetSampleRate() const { return sampleRate_.load(); }  // Hz, any thread
    HRESULT SetSampleRate(double rate, std::int32_t flag);        // any thread

    // Host time stamps: 64-bit ticks of a monotonic clock at
    // GetTimeStampFrequency() ticks per second. Any thread.
    static HRESULT GetTimeStamp(std::int64_t* timeStamp);
    static std::int64_t GetTimeStampFrequency();

private:
    std::atomic<double> sampleRate_{0.0};
};

class QUORAPI_EXPORT CSystem : public CQuorNode {
public:
    std::uint16_t GetType() const override { return NT_SYSTEM; }
    void SetDataTimeout(std::uint32_t milliseconds) { dataTimeoutMs_ = milliseconds; }
    std::uint32_t GetDataTimeout() const { return dataTimeoutMs_; }
    // The packets of the system: its own and its connectors', in tree order.
    std::uint16_t GetPacketCount() const;
    CPacket* GetPacket(std::uint16_t index) const;

private:
    std::uint32_t dataTimeoutMs_ = 0;
};

class QUORAPI_EXPORT CQuorSystem : public CSystem {};

class QUORAPI_EXPORT CConnector : public CQuorNode {
public:
    std::uint16_t GetType() const override { return NT_CONNECTOR; }
};

class QUORAPI_EXPORT CQuorConnector : public CConnector {};

// What a packet announced with SetDataFormatDynamic or SetDataFormatMotion.
struct QUORAPI_EXPORT DataFormat {
    std::uint16_t dataType = DT_NONE;
    std::int32_t requestedSize = 0;  // maximum size asked for
    std::int32_t grantedSize = 0;    // what the library granted
    std::vector<std::uint8_t> defaultData;
    std::vector<std::uint8_t> formatBlock;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t pixelFormat = -1;
    std::int32_t codecId = 0;
    std::vector<std::uint8_t> extraData;
    std::int32_t framesPerGop = 0;
};

class QUORAPI_EXPORT CPacket : public CQuorNode {
public:
    std::uint16_t GetType() const override { return NT_PACKET; }
    bool IsChannel() const override { return true; }

    // The configured data type (ET_DATA_TYPE); set from the file.
    std::uint16_t GetDataType() const { return dataType_; }
    void SetDataType(std::uint16_t type) { dataType_ = type; }

    // Announce a data format. The library copies every block it is given.
    // The granted maximum is maxSize lowered to the host's limit.
    HRESULT SetDataFormatDynamic(std::uint16_t type, const void* defaultData, std::int32_t maxSize,
                                 std::int32_t defaultSize);
    HRESULT SetDataFormatMotion(const void* formatBlock, std::int32_t maxSize,
                                std::int32_t formatBlockSize, std::int32_t width,
                                std::int32_t height, std::int32_t pixelFormat,
                                std::int32_t codecId, std::int32_t extraDataSize,
                                const void* extraData, std::int32_t framesPerGop);
    // The maximum data size the library granted; 0 before any format. Any thread.
    std::int32_t GetDataSizeMax() const { return grantedSize_.load(); }
    const DataFormat& GetDataFormat() const { return format_; }

    // Per-packet host limit on the granted size (0: none); from the file's
    // "dataSizeLimit" attribute or set by tests.
    void SetDataSizeLimit(std::int32_t limit) { dataSizeLimit_ = limit; }
    std::int32_t GetDataSizeLimit() const { return dataSizeLimit_; }

private:
    // The loader and saver restore and write the data format.
    friend struct QuorTreeAccess;

    std::int32_t Grant(std::int32_t requested) const;

    std::uint16_t dataType_ = DT_NONE;
    std::int32_t dataSizeLimit_ = 0;
    std::atomic<std::int32_t> grantedSize_{0};
    DataFormat format_;
};

class QUORAPI_EXPORT CQuorPacket : public CPacket {};

class QUORAPI_EXPORT CQuorConfigurationBase : public CNode {
public:
    CQuorConfigurationBase();
    ~CQuorConfigurationBase() override;

    std::uint16_t GetType() const override { return 0; }

    // Drops every system (and with them the whole tree).
    void Clear();
    // Adds a system made by CreateChildNode(type, subtype); null on failure.
    CNode* AddSystem(std::uint16_t type, std::uint16_t subtype);
};

class QUORAPI_EXPORT CQuorConfiguration : public CQuorConfigurationBase {
public:
    // Builds the tree from the file, creating every node through its
    // parent's CreateChildNode. The tree is cleared first. Refuses a file
    // whose driver identity differs from driverGuid (case-insensitive), a
    // path that is not a regular file (a FIFO or device would block), a file
    // with more than one root element, and one with more than
    // kMaxChildNodes children under one node. Repeated warnings of one kind
    // are traced a few times and then summarised once per load.
    //
    // Texts (names, status texts, parameter names and text values) are kept
    // as XML 1.0 can hold them, on load and again on save: bytes that are not
    // UTF-8 and characters XML cannot hold (control characters other than
    // tab, line feed and carriage return, U+FFFE, U+FFFF) each become U+FFFD.
    HRESULT Load(const std::string& path, const std::string& driverGuid);
    // Writes the tree with the identity of the last Load (or SetDriverGuid),
    // through a temporary file beside the target that is renamed over it.
    // A symbolic link is followed and its target replaced; an existing file
    // keeps its mode and owner (the save fails rather than hand the file to
    // another owner). When a parameter of the tree holds a password (its name
    // contains "password", any case) the file is its owner's alone at every
    // moment: created so, and an old file's rights for group and others are
    // dropped before the rename. A target that exists and is not a regular
    // file is refused.
    HRESULT Save(const std::string& path) const;

    const std::string& GetDriverGuid() const { return driverGuid_; }
    void SetDriverGuid(const std::string& guid) { driverGuid_ = guid; }

    // Traces under a source name; any thread.
    static void TraceInformation(const std::string& source, const std::string& text);
    static void TraceWarning(const std::string& source, const std::string& text);
    static void TraceError(const std::string& source, const std::string& text);

private:
    std::string driverGuid_;
};
