/*
 * Holds what the objects of the capture layer share: the tables of injected failures, the choice
 * of the backend that lists devices, the trace sink, and the conversion between a VideoFormat and
 * an AM_MEDIA_TYPE. Backend choice and sink live in one process-wide state behind one mutex, while
 * each fault table has its own. Media types and their format blocks come from the CoTaskMemAlloc
 * defined here, so they have to be freed through its counterpart.
 */
#include "platform/capture/backend.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/capture/v4l2/v4l2_backend.h"
#include "platform/capture/virtual/virtual_camera.h"

namespace dshow {

// --- fault table -------------------------------------------------------------

void FaultTable::Set(const std::string& call, HRESULT result, int skip, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting a call again replaces its rule whole, including counters that were partly used up.
    rules_[call] = Rule{result, skip, times};
}

void FaultTable::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
}

// The skip count is used up before the times count. With skip 2 and times 1, the first two calls
// pass, the third fails, and later ones pass because times has reached 0.
HRESULT FaultTable::Take(std::string_view call) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rules_.find(call);
    if (it == rules_.end()) return S_OK;
    Rule& rule = it->second;
    if (rule.skip > 0) {
        --rule.skip;
        return S_OK;
    }
    if (rule.times == 0) return S_OK;
    // A negative count is left as it is, which is what makes -1 fail without end.
    if (rule.times > 0) --rule.times;
    return rule.result;
}

FaultTable& GlobalFaults() {
    static FaultTable table;
    return table;
}

HRESULT InjectedFault(Device* device, std::string_view call) {
    if (device != nullptr) {
        const HRESULT result = device->Faults().Take(call);
        // When the device's rule fires, the global table is not asked, so its counters do not
        // move. A device rule that is still skipping falls through to the global one.
        if (result != S_OK) return result;
    }
    return GlobalFaults().Take(call);
}

// --- the backend in use ------------------------------------------------------

namespace {

// CurrentBackend reads and writes the file fields and v4l2 under the same mutex as the rest.
struct BackendState {
    std::mutex mutex;
    std::shared_ptr<Backend> installed;  // guarded by mutex
    std::string filePath;                // the file fileBackend was read from
    std::shared_ptr<Backend> fileBackend;
    std::string fileError;
    std::shared_ptr<Backend> v4l2;  // made on first use
    TraceSink traceSink;            // guarded by mutex
};

BackendState& State() {
    static BackendState state;
    return state;
}

}  // namespace

void SetBackend(std::shared_ptr<Backend> backend) {
    BackendState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.installed = std::move(backend);
}

// The lock is held to the end, even while a camera file loads. Code reached from here must not
// call Trace, SetBackend or CurrentBackend on the same thread, since std::mutex is not recursive.
std::shared_ptr<Backend> CurrentBackend(std::string* error) {
    BackendState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.installed) return state.installed;
    const char* path = std::getenv("VACQ_VIRTUAL_CAMERAS");
    if (path == nullptr || *path == '\0') {
        // Real cameras: the devices are listed anew at every enumeration.
        if (!state.v4l2) state.v4l2 = std::make_shared<V4l2Backend>(SystemV4l2Io());
        return state.v4l2;
    }
    // The devices keep their state (applied formats) as long as the variable
    // names the same file.
    if (state.filePath != path) {
        // The path is stored before the load, so the outcome, error included, is kept until the
        // variable names another path. Editing the file under the same name changes nothing in a
        // running process.
        state.filePath = path;
        state.fileError.clear();
        state.fileBackend = LoadVirtualCameraFile(path, &state.fileError);
    }
    // Written on the camera file path only; with an installed or Video4Linux2 backend the caller's
    // string stays as it was.
    if (error != nullptr) *error = state.fileError;
    return state.fileBackend;
}

void SetTraceSink(TraceSink sink) {
    BackendState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.traceSink = std::move(sink);
}

void Trace(TraceLevel level, const std::string& text) {
    TraceSink sink;
    {
        BackendState& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        // The copy keeps the function alive for this call even if another thread replaces the sink
        // meanwhile, so an old sink may still be running after SetTraceSink returns.
        sink = state.traceSink;
    }
    // Called outside the lock: a sink may itself use the layer.
    if (sink) sink(level, text);
}

// --- media types -------------------------------------------------------------

namespace {

struct NamedSubtype {
    const char* name;
    GUID subtype;
};
constexpr NamedSubtype kNamedSubtypes[] = {
    {"RGB24", MEDIASUBTYPE_RGB24}, {"YUY2", MEDIASUBTYPE_YUY2}, {"MJPG", MEDIASUBTYPE_MJPG}};

}  // namespace

const char* SubtypeName(const GUID& subtype) {
    for (const NamedSubtype& named : kNamedSubtypes) {
        if (named.subtype == subtype) return named.name;
    }
    return nullptr;
}

std::optional<GUID> SubtypeFromName(std::string_view name) {
    for (const NamedSubtype& named : kNamedSubtypes) {
        if (name == named.name) return named.subtype;
    }
    return std::nullopt;
}

// Both sizes are widened before negation, because negating the smallest 32-bit value would
// overflow. A width of 5 needs 15 bytes, rounded up to (15 + 3) & ~3 = 16 per row; with height -4
// the result is 64.
std::int64_t Rgb24ImageSize(std::int32_t width, std::int32_t height) {
    const std::int64_t w = width < 0 ? -static_cast<std::int64_t>(width) : width;
    const std::int64_t h = height < 0 ? -static_cast<std::int64_t>(height) : height;
    return ((w * 3 + 3) & ~std::int64_t{3}) * h;
}

namespace {

void BitmapHeaderOf(const VideoFormat& format, BITMAPINFOHEADER* header) {
    std::memset(header, 0, sizeof(*header));
    header->biSize = sizeof(BITMAPINFOHEADER);
    header->biWidth = format.width;
    header->biHeight = format.height;
    header->biPlanes = 1;
    const std::int64_t pixels = static_cast<std::int64_t>(format.width) * format.height;
    if (format.subtype == MEDIASUBTYPE_YUY2) {
        header->biBitCount = 16;
        header->biCompression = FourCc('Y', 'U', 'Y', '2');
        header->biSizeImage = static_cast<std::uint32_t>(pixels * 2);
    } else if (format.subtype == MEDIASUBTYPE_MJPG) {
        header->biBitCount = 24;
        header->biCompression = FourCc('M', 'J', 'P', 'G');
        header->biSizeImage = static_cast<std::uint32_t>(pixels * 3);
    } else {
        header->biBitCount = 24;
        header->biCompression = 0;
        header->biSizeImage = static_cast<std::uint32_t>(Rgb24ImageSize(format.width, format.height));
    }
}

}  // namespace

// The caller owns the structure and its format block and gives both back with DeleteMediaType. If
// the second allocation fails, the first is undone and null is returned.
AM_MEDIA_TYPE* NewMediaType(const VideoFormat& format) {
    auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (type == nullptr) return nullptr;
    std::memset(type, 0, sizeof(*type));
    auto* info = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    if (info == nullptr) {
        CoTaskMemFree(type);
        return nullptr;
    }
    std::memset(info, 0, sizeof(*info));
    info->AvgTimePerFrame = format.interval;
    BitmapHeaderOf(format, &info->bmiHeader);
    if (format.interval > 0) {
        // Bytes times 8 bits times the 10,000,000 units in a second, divided by the units per
        // frame. For 640 x 480 RGB24 at interval 400000 that is 921600 * 8 * 25 = 184320000 bits
        // per second; the product before the division needs 64 bits.
        info->dwBitRate = static_cast<DWORD>(static_cast<std::int64_t>(info->bmiHeader.biSizeImage) *
                                             8 * 10000000 / format.interval);
    }
    type->majortype = format.video ? MEDIATYPE_Video : MEDIATYPE_Interleaved;
    type->subtype = format.subtype;
    type->bFixedSizeSamples = format.subtype == MEDIASUBTYPE_MJPG ? 0 : 1;
    type->bTemporalCompression = 0;
    type->lSampleSize = info->bmiHeader.biSizeImage;
    type->formattype = format.videoInfo ? FORMAT_VideoInfo : FORMAT_VideoInfo2;
    type->cbFormat = sizeof(VIDEOINFOHEADER);
    type->pbFormat = reinterpret_cast<BYTE*>(info);
    return type;
}

// The output is written only after every check has passed, so a refused type leaves it unchanged.
bool FormatOfMediaType(const AM_MEDIA_TYPE& type, VideoFormat* format) {
    if (!(type.majortype == MEDIATYPE_Video) || !(type.formattype == FORMAT_VideoInfo) ||
        type.pbFormat == nullptr || type.cbFormat < sizeof(VIDEOINFOHEADER)) {
        return false;
    }
    VIDEOINFOHEADER info;
    // Copied out rather than read through a cast, as a byte pointer from a caller promises no
    // alignment.
    std::memcpy(&info, type.pbFormat, sizeof(info));
    format->subtype = type.subtype;
    format->width = info.bmiHeader.biWidth;
    format->height = info.bmiHeader.biHeight;
    format->interval = info.AvgTimePerFrame;
    format->video = true;
    format->videoInfo = true;
    return true;
}

// malloc(0) may return null, so one byte is asked for instead; null then means out of memory.
void* CoTaskMemAlloc(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
void CoTaskMemFree(void* block) { std::free(block); }

// Frees what the structure points to but not the structure, which may be on the caller's stack.
// The cleared fields make a second call do nothing.
void FreeMediaType(AM_MEDIA_TYPE& type) {
    if (type.cbFormat != 0 || type.pbFormat != nullptr) CoTaskMemFree(type.pbFormat);
    type.cbFormat = 0;
    type.pbFormat = nullptr;
    if (type.pUnk != nullptr) {
        type.pUnk->Release();
        type.pUnk = nullptr;
    }
}

void DeleteMediaType(AM_MEDIA_TYPE* type) {
    if (type == nullptr) return;
    FreeMediaType(*type);
    CoTaskMemFree(type);
}

// The target is overwritten without being freed, so it must not own a block or an interface on
// entry.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source) {
    if (target == nullptr || source == nullptr) return E_POINTER;
    *target = *source;
    target->pbFormat = nullptr;
    if (source->cbFormat != 0 && source->pbFormat != nullptr) {
        target->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
        if (target->pbFormat == nullptr) {
            target->cbFormat = 0;
            return E_OUTOFMEMORY;
        }
        std::memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
    } else {
        target->cbFormat = 0;
    }
    if (target->pUnk != nullptr) target->pUnk->AddRef();
    return S_OK;
}

void VariantInit(VARIANT* value) {
    value->vt = 0;
    value->bstrVal = nullptr;
}

// Frees the text pointer whatever the type tag says, so the value must have gone through
// VariantInit first.
void VariantClear(VARIANT* value) {
    CoTaskMemFree(value->bstrVal);
    VariantInit(value);
}

}  // namespace dshow
