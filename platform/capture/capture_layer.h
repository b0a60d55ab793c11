#pragma once

// The capture-graph layer the local camera code is written against: result
// codes, GUID-like ids, media types with their video header, reference
// counted interfaces with QueryInterface, CoCreateInstance, and only the
// interfaces and methods the local camera code calls.
//
// Objects are reference counted exactly: every object made here counts in
// LiveObjectCount() until its last Release. Pins share their filter's count,
// as capture filters do. Media types handed out belong to the caller and are
// freed with DeleteMediaType / FreeMediaType.
//
// Calls come from the host's thread; a running graph calls the sample grabber
// callback from its streaming thread. Stopping a graph (IMediaControl::Stop
// or its last Release) waits for a callback in progress.

#include <cstddef>
#include <cstdint>

#include "platform/win32/types.h"

namespace dshow {

using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using BOOL = std::int32_t;
using BYTE = std::uint8_t;
using REFERENCE_TIME = std::int64_t;  // 100 ns units

inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT VFW_E_ALREADY_CONNECTED = static_cast<HRESULT>(0x80040204u);
inline constexpr HRESULT VFW_E_NOT_CONNECTED = static_cast<HRESULT>(0x80040209u);
inline constexpr HRESULT VFW_E_CANNOT_CONNECT = static_cast<HRESULT>(0x80040217u);
inline constexpr HRESULT VFW_E_INVALIDMEDIATYPE = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT VFW_E_NOT_IN_GRAPH = static_cast<HRESULT>(0x8004025Fu);
inline constexpr HRESULT VFW_E_NOT_STOPPED = static_cast<HRESULT>(0x80040224u);
inline constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = static_cast<HRESULT>(0x80040249u);
inline constexpr HRESULT VFW_S_NO_STOP_TIME = static_cast<HRESULT>(0x00040270u);
// A property the device does not have.
inline constexpr HRESULT E_PROP_NOT_FOUND = static_cast<HRESULT>(0x80070490u);
// The device is in use by another program (the Win32 ERROR_BUSY).
inline constexpr HRESULT E_DEVICE_BUSY = static_cast<HRESULT>(0x800700AAu);
// The device has gone, e.g. a camera unplugged (ERROR_DEVICE_NOT_CONNECTED).
inline constexpr HRESULT E_DEVICE_NOT_CONNECTED = static_cast<HRESULT>(0x8007048Fu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
// The virtual camera file could not be read.
inline constexpr HRESULT E_INVALID_DATA = static_cast<HRESULT>(0x8007000Du);

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_ALL = 0x17;

struct GUID {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
    friend constexpr bool operator==(const GUID& a, const GUID& b) {
        if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
        for (int i = 0; i < 8; ++i) {
            if (a.data4[i] != b.data4[i]) return false;
        }
        return true;
    }
};
using IID = GUID;
using CLSID = GUID;
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Ids of this layer. Four-character-code subtypes follow the usual
// FOURCC-0000-0010-8000-00AA00389B71 pattern; the other ids are our own.
constexpr GUID LayerId(std::uint32_t n) { return {n, 0x7A11, 0x4C3E, {0x9E, 0x21, 0x5B, 0x6D, 0x0C, 0x4A, 0x83, 0xF1}}; }
constexpr GUID FourCcId(std::uint32_t fourcc) { return {fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}}; }
constexpr std::uint32_t FourCc(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

inline constexpr CLSID CLSID_SystemDeviceEnum = LayerId(0x101);
inline constexpr CLSID CLSID_VideoInputDeviceCategory = LayerId(0x102);
inline constexpr CLSID CLSID_CaptureGraphBuilder2 = LayerId(0x103);
inline constexpr CLSID CLSID_FilterGraph = LayerId(0x104);
inline constexpr CLSID CLSID_SampleGrabber = LayerId(0x105);
inline constexpr CLSID CLSID_AVIDec = LayerId(0x106);
inline constexpr CLSID CLSID_NullRenderer = LayerId(0x107);

inline constexpr GUID MEDIATYPE_Video = FourCcId(FourCc('v', 'i', 'd', 's'));
inline constexpr GUID MEDIATYPE_Interleaved = FourCcId(FourCc('i', 'a', 'v', 's'));
inline constexpr GUID MEDIASUBTYPE_RGB24 = LayerId(0x201);
inline constexpr GUID MEDIASUBTYPE_YUY2 = FourCcId(FourCc('Y', 'U', 'Y', '2'));
inline constexpr GUID MEDIASUBTYPE_MJPG = FourCcId(FourCc('M', 'J', 'P', 'G'));
inline constexpr GUID FORMAT_VideoInfo = LayerId(0x301);
inline constexpr GUID FORMAT_VideoInfo2 = LayerId(0x302);
inline constexpr GUID LOOK_UPSTREAM_ONLY = LayerId(0x401);

inline constexpr IID IID_IUnknown = LayerId(0x500);
inline constexpr IID IID_ICreateDevEnum = LayerId(0x501);
inline constexpr IID IID_IEnumMoniker = LayerId(0x502);
inline constexpr IID IID_IMoniker = LayerId(0x503);
inline constexpr IID IID_IPropertyBag = LayerId(0x504);
inline constexpr IID IID_IBaseFilter = LayerId(0x505);
inline constexpr IID IID_IEnumPins = LayerId(0x506);
inline constexpr IID IID_IPin = LayerId(0x507);
inline constexpr IID IID_IAMStreamConfig = LayerId(0x508);
inline constexpr IID IID_ICaptureGraphBuilder2 = LayerId(0x509);
inline constexpr IID IID_IGraphBuilder = LayerId(0x50A);
inline constexpr IID IID_IMediaFilter = LayerId(0x50B);
inline constexpr IID IID_IMediaControl = LayerId(0x50C);
inline constexpr IID IID_ISampleGrabber = LayerId(0x50D);
inline constexpr IID IID_ISampleGrabberCB = LayerId(0x50E);
inline constexpr IID IID_IMediaSample = LayerId(0x50F);
inline constexpr IID IID_IAMCrossbar = LayerId(0x510);
inline constexpr IID IID_IStreamFaultCB = LayerId(0x511);

struct RECT {
    LONG left, top, right, bottom;
};

#pragma pack(push, 2)
struct BITMAPFILEHEADER {
    std::uint16_t bfType;
    std::uint32_t bfSize;
    std::uint16_t bfReserved1;
    std::uint16_t bfReserved2;
    std::uint32_t bfOffBits;
};
#pragma pack(pop)

struct BITMAPINFOHEADER {
    std::uint32_t biSize;
    std::int32_t biWidth;
    std::int32_t biHeight;
    std::uint16_t biPlanes;
    std::uint16_t biBitCount;
    std::uint32_t biCompression;
    std::uint32_t biSizeImage;
    std::int32_t biXPelsPerMeter;
    std::int32_t biYPelsPerMeter;
    std::uint32_t biClrUsed;
    std::uint32_t biClrImportant;
};

struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
};

static_assert(sizeof(BITMAPFILEHEADER) == 14);
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(sizeof(VIDEOINFOHEADER) == 88);

struct IUnknown;

struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    IUnknown* pUnk;
    ULONG cbFormat;
    BYTE* pbFormat;  // CoTaskMemAlloc'ed
};

// Task memory: what media types and their format blocks are allocated with.
void* CoTaskMemAlloc(std::size_t bytes);
void CoTaskMemFree(void* block);
// Frees the format block (and the pUnk reference) of a media type.
void FreeMediaType(AM_MEDIA_TYPE& type);
// Frees a media type handed out by GetFormat or GetStreamCaps, block and all.
void DeleteMediaType(AM_MEDIA_TYPE* type);
// Copies source into target (a fresh format block). E_OUTOFMEMORY on failure.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source);

struct VARIANT {
    std::uint16_t vt = 0;  // 0 empty, 8 text
    char16_t* bstrVal = nullptr;
};
inline constexpr std::uint16_t VT_BSTR_TEXT = 8;
void VariantInit(VARIANT* value);
void VariantClear(VARIANT* value);

enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

struct IUnknown {
    virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IPropertyBag : IUnknown {
    static constexpr const IID& iid = IID_IPropertyBag;
    // A VT_BSTR text for "FriendlyName" or "DevicePath"; value must be
    // VariantInit'ed and is VariantClear'ed by the caller.
    virtual HRESULT Read(const char16_t* name, VARIANT* value, void* errorLog) = 0;

protected:
    ~IPropertyBag() = default;
};

struct IMoniker : IUnknown {
    static constexpr const IID& iid = IID_IMoniker;
    virtual HRESULT BindToStorage(void* context, IMoniker* left, const IID& iid, void** out) = 0;
    virtual HRESULT BindToObject(void* context, IMoniker* left, const IID& iid, void** out) = 0;

protected:
    ~IMoniker() = default;
};

struct IEnumMoniker : IUnknown {
    static constexpr const IID& iid = IID_IEnumMoniker;
    virtual HRESULT Next(ULONG count, IMoniker** out, ULONG* fetched) = 0;  // S_FALSE at the end
    virtual HRESULT Reset() = 0;

protected:
    ~IEnumMoniker() = default;
};

struct ICreateDevEnum : IUnknown {
    static constexpr const IID& iid = IID_ICreateDevEnum;
    // S_FALSE with no enumerator when the category is empty.
    virtual HRESULT CreateClassEnumerator(const GUID& category, IEnumMoniker** out, DWORD flags) = 0;

protected:
    ~ICreateDevEnum() = default;
};

struct IPin;

struct IEnumPins : IUnknown {
    static constexpr const IID& iid = IID_IEnumPins;
    virtual HRESULT Next(ULONG count, IPin** out, ULONG* fetched) = 0;  // S_FALSE at the end
    virtual HRESULT Reset() = 0;

protected:
    ~IEnumPins() = default;
};

struct IBaseFilter : IUnknown {
    static constexpr const IID& iid = IID_IBaseFilter;
    virtual HRESULT EnumPins(IEnumPins** out) = 0;

protected:
    ~IBaseFilter() = default;
};

struct IPin : IUnknown {
    static constexpr const IID& iid = IID_IPin;
    virtual HRESULT QueryDirection(PIN_DIRECTION* direction) = 0;

protected:
    ~IPin() = default;
};

struct IAMStreamConfig : IUnknown {
    static constexpr const IID& iid = IID_IAMStreamConfig;
    virtual HRESULT GetFormat(AM_MEDIA_TYPE** out) = 0;
    virtual HRESULT GetNumberOfCapabilities(int* count, int* capsSize) = 0;
    virtual HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** out, BYTE* caps) = 0;
    virtual HRESULT SetFormat(AM_MEDIA_TYPE* type) = 0;

protected:
    ~IAMStreamConfig() = default;
};

struct IAMCrossbar : IUnknown {
    static constexpr const IID& iid = IID_IAMCrossbar;

protected:
    ~IAMCrossbar() = default;
};

struct IGraphBuilder : IUnknown {
    static constexpr const IID& iid = IID_IGraphBuilder;
    virtual HRESULT AddFilter(IBaseFilter* filter, const char16_t* name) = 0;
    virtual HRESULT Connect(IPin* out, IPin* in) = 0;
    virtual HRESULT Disconnect(IPin* pin) = 0;

protected:
    ~IGraphBuilder() = default;
};

struct ICaptureGraphBuilder2 : IUnknown {
    static constexpr const IID& iid = IID_ICaptureGraphBuilder2;
    virtual HRESULT SetFiltergraph(IGraphBuilder* graph) = 0;
    virtual HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter,
                                  const IID& iid, void** out) = 0;

protected:
    ~ICaptureGraphBuilder2() = default;
};

struct IReferenceClock;

struct IMediaFilter : IUnknown {
    static constexpr const IID& iid = IID_IMediaFilter;
    virtual HRESULT SetSyncSource(IReferenceClock* clock) = 0;

protected:
    ~IMediaFilter() = default;
};

struct IMediaControl : IUnknown {
    static constexpr const IID& iid = IID_IMediaControl;
    virtual HRESULT Run() = 0;
    virtual HRESULT Stop() = 0;  // waits for a sample callback in progress

protected:
    ~IMediaControl() = default;
};

struct IMediaSample : IUnknown {
    static constexpr const IID& iid = IID_IMediaSample;
    virtual HRESULT GetPointer(BYTE** data) = 0;
    virtual LONG GetSize() = 0;
    // When the device took the picture, on the host clock (CLOCK_MONOTONIC,
    // 100 ns units): the graphs of this layer run on that clock from zero,
    // so a sample's stream time is its host time. Only a start is known:
    // VFW_S_NO_STOP_TIME with *end = *start + 1. VFW_E_SAMPLE_TIME_NOT_SET
    // for a device without a clock of its own (or a stamp on another clock).
    virtual HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;

protected:
    ~IMediaSample() = default;
};

struct ISampleGrabberCB : IUnknown {
    static constexpr const IID& iid = IID_ISampleGrabberCB;
    virtual HRESULT SampleCB(double sampleTime, IMediaSample* sample) = 0;
    virtual HRESULT BufferCB(double sampleTime, BYTE* buffer, LONG length) = 0;

protected:
    ~ISampleGrabberCB() = default;
};

// A frame callback that also wants to hear when its stream ends on its own
// (the camera unplugged, a read failure). The grabber asks its callback for
// this interface; the call comes on the streaming thread, after the last sample.
struct IStreamFaultCB : IUnknown {
    static constexpr const IID& iid = IID_IStreamFaultCB;
    // code: E_DEVICE_NOT_CONNECTED for a lost device, else another failure;
    // text: the failing call with its system error text.
    virtual void StreamFault(HRESULT code, const char* text) = 0;

protected:
    ~IStreamFaultCB() = default;
};

struct ISampleGrabber : IUnknown {
    static constexpr const IID& iid = IID_ISampleGrabber;
    virtual HRESULT SetMediaType(const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT SetBufferSamples(BOOL buffer) = 0;
    virtual HRESULT SetOneShot(BOOL oneShot) = 0;
    // Fills type with a copy of the input pin's connected type (the caller
    // frees its format block). VFW_E_NOT_CONNECTED before a connection.
    virtual HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) = 0;
    // which 0: SampleCB per sample; 1: BufferCB.
    virtual HRESULT SetCallback(ISampleGrabberCB* callback, LONG which) = 0;

protected:
    ~ISampleGrabber() = default;
};

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid,
                         void** out);

// Objects of this layer alive right now (tests check that a system releases
// everything it made).
std::int64_t LiveObjectCount();

// An owning reference: AddRef on copy, Release on destruction. Put() hands
// the slot to a function that returns a new reference; Detach() gives the
// reference away.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& other) : p_(other.p_) {
        if (p_ != nullptr) p_->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ComPtr& operator=(ComPtr other) noexcept {
        T* old = p_;
        p_ = other.p_;
        other.p_ = old;
        return *this;
    }
    ~ComPtr() { Reset(); }

    // Takes over a reference the caller already holds.
    static ComPtr Adopt(T* p) {
        ComPtr result;
        result.p_ = p;
        return result;
    }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void Reset() {
        if (p_ != nullptr) {
            T* old = p_;
            p_ = nullptr;
            old->Release();
        }
    }
    T** Put() {
        Reset();
        return &p_;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }
    T* Detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T* p_ = nullptr;
};

}  // namespace dshow
