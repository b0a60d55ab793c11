#include "extender/video_system_extender.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "driver/driver_state.h"
#include "extender/video_connector_extender.h"
#include "net/socket_messages.h"
#include "platform/text.h"

CVideoSystemVideoExtender::CVideoSystemVideoExtender() {
    ipAddress = kDefaultDeviceAddress;
    (void)extender::CopyDocument(extender::DeviceDescriptionDocument(), descriptionDocument_);
    (void)extender::CopyDocument(extender::JobDocument(extender::kJobGetStatus), statusRequestDocument_);
    (void)extender::CopyDocument(extender::JobDocument(extender::kJobStartMeasurement), startDocument_);
    (void)extender::CopyDocument(extender::JobDocument(extender::kJobStopMeasurement), stopDocument_);
    // The sockets and the periodic thread come with the parameters
    // (ReadParameterList): until then the device address is not known.
    periodicThread_.SetWakeHook([this] { pollWake_.Set(); });
}

CNode* CVideoSystemVideoExtender::CreateChildNode(std::uint16_t type, std::uint16_t subtype) {
    if (type == NT_CONNECTOR && subtype == VST_VIDEO_EXTENDER) {
        // The port is used up even when the node cannot be made.
        const std::uint16_t port = nextStreamPort++;
        return new (std::nothrow) platform::Finished<CVideoConnectorVideoExtender>(port);
    }
    return VideoSystemMessageingLayer::CreateChildNode(type, subtype);
}

HRESULT CVideoSystemVideoExtender::ReadParameterList() {
    const HRESULT result = VideoSystemMessageingLayer::ReadParameterList();
    DeviceLink link = link_;
    VARIANT address(VT_UI4);
    if (SUCCEEDED(ReadParameter("deviceAddress", &address))) link.address = address.ulVal;
    VARIANT descriptionPort(VT_UI2);
    if (SUCCEEDED(ReadParameter("descriptionPort", &descriptionPort))) link.descriptionPort = descriptionPort.uiVal;
    VARIANT commandPort(VT_UI2);
    if (SUCCEEDED(ReadParameter("commandPort", &commandPort))) link.commandPort = commandPort.uiVal;
    VARIANT firstStreamPort(VT_UI2);
    // Connectors already made keep their ports.
    if (GetChildNodeCount() == 0 && SUCCEEDED(ReadParameter("firstStreamPort", &firstStreamPort))) {
        nextStreamPort = firstStreamPort.uiVal;
    }

    if (exchangeRunning_ && link == link_) return result;
    if (exchangeRunning_) StopExchange(false);
    link_ = link;
    try {
        StartExchange();
    } catch (const std::exception&) {
        // No memory for the sockets: the system works without its device
        // exchange; the next reading of the parameters tries again.
        EndSockets();
        driver::TraceError(driver::FormatLine("%s: The device exchange could not be started", GetName().c_str()));
    }
    return result;
}

void CVideoSystemVideoExtender::StartExchange() {
    SetDeviceState(DS_WAIT_SOCKETS);
    net::SocketSettings settings;
    settings.timeoutMs = driver::SocketTimeout.load();
    {
        // Holding the lock while the socket is made: an event raised by its
        // connection thread before MakeSocket returns waits for the pointer.
        std::lock_guard lock(senderLock_);
        descriptionSocket_ = net::MakeSocket<CUDPClient>(this, link_.address, link_.descriptionPort, settings);
        descriptionSender_ = descriptionSocket_.get();
    }
    commandSocket_ = net::MakeSocket<CUDPClient>(this, link_.address, link_.commandPort, settings);

    pollWake_.Reset();
    if (FAILED(periodicThread_.Start(kStepRateHz, this, &CVideoSystemVideoExtender::DeviceStep)) ||
        FAILED(periodicThread_.Trigger())) {
        driver::TraceError(driver::FormatLine("%s: The device exchange could not be started", GetName().c_str()));
    }
    exchangeRunning_ = true;
}

void CVideoSystemVideoExtender::StopExchange(bool sendStop) {
    // The periodic thread, the state's only other writer, has ended after this.
    periodicThread_.StopAndJoin();
    // A device left measuring would go on for a host that has gone: tell it
    // once, without waiting for an answer.
    if (sendStop && GetDeviceState() == DS_MEASURING && commandSocket_ && commandSocket_->IsConnected()) {
        (void)commandSocket_->Send(stopDocument_, static_cast<std::int32_t>(std::strlen(stopDocument_)));
    }
    SetDeviceState(DS_CLOSED);
    EndSockets();
    exchangeRunning_ = false;
}

void CVideoSystemVideoExtender::EndSockets() {
    // The description socket's closing still reaches the host: its pointer
    // stays the reported sender until it has ended.
    descriptionSocket_.reset();
    {
        std::lock_guard lock(senderLock_);
        descriptionSender_ = nullptr;
    }
    commandSocket_.reset();
}

void CVideoSystemVideoExtender::StopThreads() {
    if (exchangeRunning_) StopExchange(true);
    VideoSystemMessageingLayer::StopThreads();
}

void CVideoSystemVideoExtender::OnMessage(CMessageServer* sender, std::int32_t code, std::int32_t error) {
    if (sender == nullptr || sender == static_cast<CMessageServer*>(this)) return;
    {
        std::lock_guard lock(senderLock_);
        if (sender != descriptionSender_) return;
    }
    const auto wording = WordingOfSocketMessage(code);
    if (!wording) return;
    const bool withoutError = code == SM_OPEN_ERROR || code == SM_INPUT_ERROR || code == SM_BUFFER_TOO_SMALL ||
                              code == SM_SEND_INCOMPLETE;
    (void)ReportMessage(wording->severity, wording->textId, withoutError ? 0 : error);
}

std::int32_t CVideoSystemVideoExtender::GetDeviceState() { return deviceState_.load(); }

void CVideoSystemVideoExtender::SetDeviceState(std::int32_t state) { deviceState_.store(state); }

void CVideoSystemVideoExtender::DeviceStep(void* system) {
    static_cast<CVideoSystemVideoExtender*>(system)->Step();
}

void CVideoSystemVideoExtender::Step() {
    char reply[kReplyBufferBytes] = {};
    CUDPClient* description = descriptionSocket_.get();
    CUDPClient* command = commandSocket_.get();
    if (description == nullptr || command == nullptr) return;

    // The steps follow each other within one call: a device that answers at
    // once is asked to measure in the first step after the sockets connect.
    if (deviceState_.load() == DS_WAIT_SOCKETS && description->IsConnected() && command->IsConnected()) {
        SetDeviceState(DS_SEND_DESCRIPTION);
    }
    if (deviceState_.load() == DS_SEND_DESCRIPTION &&
        SUCCEEDED(description->Send(descriptionDocument_,
                                    static_cast<std::int32_t>(std::strlen(descriptionDocument_))))) {
        SetDeviceState(DS_REQUEST_STATUS);
    }
    if (deviceState_.load() == DS_REQUEST_STATUS &&
        SUCCEEDED(command->Send(statusRequestDocument_,
                                static_cast<std::int32_t>(std::strlen(statusRequestDocument_))))) {
        // Without an answer the state stays: the next step asks again.
        std::int32_t length = 0;
        if (AwaitReply(*command, reply, &length) == Reply::Read) {
            SetDeviceState(DS_START_MEASUREMENT);
            TraceReply(reply, length);
        }
    }
    if (deviceState_.load() == DS_START_MEASUREMENT &&
        SUCCEEDED(command->Send(startDocument_, static_cast<std::int32_t>(std::strlen(startDocument_))))) {
        SetDeviceState(DS_MEASURING);
        std::memset(reply, 0, sizeof reply);
        std::int32_t length = 0;
        if (AwaitReply(*command, reply, &length) == Reply::Read) TraceReply(reply, length);
    }
    if (!description->IsConnected() || !command->IsConnected()) SetDeviceState(DS_WAIT_SOCKETS);
}

CVideoSystemVideoExtender::Reply CVideoSystemVideoExtender::AwaitReply(CUDPClient& socket, char* replyBuffer,
                                                                       std::int32_t* length) {
    for (int poll = 0; poll < kReplyPolls; ++poll) {
        // The wait ends at once when the exchange is being stopped.
        if (pollWake_.Wait(kReplyPollMs)) return Reply::None;
        if (!socket.IsDataAvailable()) continue;
        // Replies are not parsed: any block counts, also one that came earlier.
        *length = 0;
        return SUCCEEDED(socket.Read(replyBuffer, nullptr, length)) ? Reply::Read : Reply::Unreadable;
    }
    return Reply::None;
}

void CVideoSystemVideoExtender::TraceReply(const char* replyBuffer, std::int32_t length) {
    // The device's 8-bit text, each byte one character, up to its ending zero
    // within the bytes read.
    std::u16string wide;
    for (std::int32_t i = 0; i < length && replyBuffer[i] != '\0'; ++i) {
        wide += static_cast<char16_t>(static_cast<unsigned char>(replyBuffer[i]));
    }
    driver::TraceInformation(platform::Utf16ToUtf8(wide));
}
