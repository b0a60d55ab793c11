/*
 * Gives the nodes of the configuration tree their default behaviour. Creation runs down the tree:
 * configuration, system and connector pass the host's codes to the driver's factory with their own
 * parent kind, while a channel turns to the host library. The start and acquisition steps succeed
 * without work, and the wait pass of parallel initialisation runs the ordinary InitHardware. A
 * channel's JPEG quality feeds the size estimate that it requests from the host.
 */
#include "driver/video_nodes.h"

#include <cstdint>
#include <utility>

#include "driver/driver_state.h"
#include "driver/node_factory.h"
#include "resources/substitute_picture.h"

// --- root ------------------------------------------------------------------

CVideoConfiguration& TheVideoConfiguration() {
    // Constructed by the first call, even when several threads arrive together, and destroyed at
    // program exit; the reference must not be used after that.
    static CVideoConfiguration configuration;
    return configuration;
}

// The type code is not looked at: the subtype alone names the system.
CNode* CVideoConfiguration::CreateChildNode(std::uint16_t, std::uint16_t subtype) {
    return driver::MakeNode(driver::NodeParent::Configuration, driver::kAnyNodeType, subtype);
}

// --- systems ---------------------------------------------------------------

CNode* CVideoSystemBase::CreateChildNode(std::uint16_t type, std::uint16_t subtype) {
    // Both codes count here, whereas the configuration and the connectors replace the type code
    // with kAnyNodeType.
    return driver::MakeNode(driver::NodeParent::System, type, subtype);
}

void CVideoSystemBase::DeactivateVideoChannels() {
    const std::uint16_t count = GetPacketCount();
    for (std::uint16_t i = 0; i < count; ++i) {
        auto* channel = dynamic_cast<CVideoChannelBase*>(GetPacket(i));
        // The cast gives null for a packet of another class, so such packets keep their state.
        if (channel != nullptr && channel->IsLocalCameraChannel()) channel->SetActive(false);
    }
}

void CVideoSystemBase::StopThreads() {
    const std::uint16_t count = GetChildNodeCount();
    for (std::uint16_t i = 0; i < count; ++i) {
        if (auto* connector = dynamic_cast<CVideoConnectorBase*>(GetChildNode(i))) connector->StopThreads();
    }
}

// Leads to the derived class's two-argument overload with parallel off, so a system has to
// implement only that one.
HRESULT CVideoSystemBase::InitHardware(char16_t* messageBuffer) {
    return InitHardware(messageBuffer, false);
}

// A system that initialises synchronously does all of it in the wait pass.
HRESULT CVideoSystemBase::ParalellStart_InitHardware(char16_t*) { return S_OK; }

// Runs the whole initialisation here because the start pass did nothing. A class that begins the
// work in its start pass must override this too, or the work would run again.
HRESULT CVideoSystemBase::ParalellWaitFor_InitHardware(char16_t* messageBuffer) {
    return InitHardware(messageBuffer);
}

HRESULT CVideoSystemBase::PrepareAcquisition(char16_t*) { return S_OK; }
HRESULT CVideoSystemBase::StartAcquisition(char16_t*) { return S_OK; }
HRESULT CVideoSystemBase::StopAcquisition(char16_t*) { return S_OK; }
HRESULT CVideoSystemBase::FinishAcquisition(char16_t*) { return S_OK; }

// --- connectors ------------------------------------------------------------

// Connectors make channels whatever type code they are asked with.
CNode* CVideoConnectorBase::CreateChildNode(std::uint16_t, std::uint16_t subtype) {
    return driver::MakeNode(driver::NodeParent::Connector, driver::kAnyNodeType, subtype);
}

// The wait pass below calls this virtually, so a connector that overrides only InitHardware is
// initialised in both modes.
HRESULT CVideoConnectorBase::InitHardware(char16_t*) { return S_OK; }
HRESULT CVideoConnectorBase::ParalellStart_InitHardware(char16_t*) { return S_OK; }

HRESULT CVideoConnectorBase::ParalellWaitFor_InitHardware(char16_t* messageBuffer) {
    return InitHardware(messageBuffer);
}

HRESULT CVideoConnectorBase::PrepareAcquisition(char16_t*) { return S_OK; }
HRESULT CVideoConnectorBase::StartAcquisition(char16_t*) { return S_OK; }
HRESULT CVideoConnectorBase::StopAcquisition(char16_t*) { return S_OK; }
HRESULT CVideoConnectorBase::FinishAcquisition(char16_t*) { return S_OK; }

// --- channels --------------------------------------------------------------

CNode* CVideoChannelBase::CreateChildNode(std::uint16_t type, std::uint16_t subtype) {
    return CQuorPacket::CreateChildNode(type, subtype);
}

HRESULT CVideoChannelBase::ReadParameterList() {
    VARIANT value(VT_UI1);
    // A failed read leaves the quality as it was, 50 on a new channel, and does not fail the call.
    if (SUCCEEDED(ReadParameter("jpegQuality", &value))) jpegQuality = value.bVal;
    return S_OK;
}

// The field changes before the write, so later estimates use the new value even when the write
// returns an error.
HRESULT CVideoChannelBase::SetJpegQuality(std::uint8_t value) {
    jpegQuality = value;
    VARIANT v(VT_UI1);
    v.bVal = value;
    return WriteParameter("jpegQuality", v);
}

std::int32_t CVideoChannelBase::EstimatePictureSize(std::uint8_t quality, std::int32_t width,
                                                    std::int32_t height, std::int32_t minimumSize,
                                                    std::int32_t maximumSize) {
    // Bounds given in the wrong order are exchanged, so the two clamps below cannot contradict
    // each other.
    if (minimumSize > maximumSize) std::swap(minimumSize, maximumSize);

    // Bytes per pixel component, piecewise linear in the JPEG quality; the
    // pieces meet at 10, 50 and 90.
    const double q = quality;
    double f;
    if (q < 10) {
        f = q * 0.0011111111111111111 + 0.008888888888888889;
    } else if (q < 50) {
        f = q * 0.00075 + 0.0125;
    } else if (q < 90) {
        f = q * 0.003 - 0.1;
    } else {
        f = q * 0.023 - 1.9;
    }

    // Pixels as a 32-bit product, as the host's formats count them.
    const auto pixels = static_cast<std::int32_t>(static_cast<std::int64_t>(width) * height);
    std::int32_t estimate = pixels;
    if (f > 0) {
        // Three components per pixel. Quality 50 gives f = 0.05, so 640 x 480 = 307200 pixels come
        // to about 46081 bytes.
        const double value = f * 3.0 * pixels + 1.0;
        // Saturates before the cast, since converting a double beyond the 32-bit range is
        // undefined.
        estimate = value >= 2147483647.0 ? INT32_MAX : static_cast<std::int32_t>(value);
    }

    std::int32_t size = estimate;
    if (size < minimumSize) size = minimumSize;
    if (size > maximumSize) size = maximumSize;
    return size;
}

HRESULT CVideoChannelBase::SetPictureDataFormat(std::int32_t width, std::int32_t height,
                                                std::int32_t minimumSize,
                                                std::int32_t maximumSize) {
    const std::int32_t size =
        EstimatePictureSize(jpegQuality, width, height, minimumSize, maximumSize);
    (void)SetDataFormatDynamic(DT_PICTURE_DYNAMIC, SubstitutePicture, size,
                               SubstitutePictureSize);
    // The outcome is judged by reading the maximum back, not by the call's result. It is stored
    // before the comparison, so the caller finds the granted size even after E_FAIL.
    maxImageSize = GetDataSizeMax();
    if (maxImageSize == size) return S_OK;
    driver::TraceInformation(driver::FormatLine(
        "%s: PacketId(%d) - Maximum image size changed by Orvalis. Requested %d -> reduced %d",
        GetName().c_str(), static_cast<int>(GetId()), size, maxImageSize));
    return E_FAIL;
}
