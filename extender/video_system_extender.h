#pragma once

// The video extender system: an IP camera system whose connectors read the
// UDP streams of a video extender device, and which keeps a small exchange
// with the device on a periodic thread of its own: it sends the device its
// description, asks for its status until the device answers, then asks it to
// start measuring. Socket events of the description link reach the host as
// worded messages; those of the command link do not.
//
// The device's address and ports are system parameters ("deviceAddress",
// "descriptionPort", "commandPort"). The exchange begins only once the host
// library has read the system's parameters (ReadParameterList), so nothing
// goes to the default address when the configuration names another one; a
// later change of these parameters makes the two device sockets anew.
//
// Threads: the host's thread makes and ends the system and calls its node
// operations; the periodic thread runs DeviceStep; the sockets' threads and
// the periodic thread call OnMessage. The sockets are made and ended on the
// host's thread only while the periodic thread is stopped.
//
// Made only as platform::Finished<CVideoSystemVideoExtender>.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "driver/periodic_thread.h"
#include "extender/messaging_layer.h"
#include "net/client_socket.h"
#include "platform/win32/event.h"
#include "platform/win32/worker.h"

enum ET_DeviceState : std::int32_t {
    DS_CLOSED = 0,             // set at teardown
    DS_WAIT_SOCKETS = 1,       // after construction, and whenever a socket is found unconnected
    DS_SEND_DESCRIPTION = 2,   // both sockets connected; the description is to be sent
    DS_REQUEST_STATUS = 3,     // the status request is to be sent and its reply awaited
    DS_START_MEASUREMENT = 5,  // the device answered; the start request is to be sent
    DS_MEASURING = 6,          // the start request has been sent; nothing more is sent
};

class CVideoSystemVideoExtender : public VideoSystemMessageingLayer {
public:
    // Where the device exchange goes: IPv4 address in host byte order and
    // the device's two UDP ports.
    struct DeviceLink {
        std::uint32_t address;
        std::uint16_t descriptionPort;
        std::uint16_t commandPort;
        bool operator==(const DeviceLink&) const = default;
    };

    static constexpr std::uint32_t kDefaultDeviceAddress = 0xC0A802C7;  // 192.168.2.199, the device's factory address
    static constexpr std::uint16_t kDescriptionPort = 10000;
    static constexpr std::uint16_t kCommandPort = 10001;
    static constexpr std::uint16_t kFirstStreamPort = 1234;
    static constexpr double kStepRateHz = 5.0;          // DeviceStep every 200 ms
    static constexpr int kReplyPolls = 20;              // a reply is awaited 20 x 10 ms
    static constexpr std::uint32_t kReplyPollMs = 10;
    static constexpr std::size_t kReplyBufferBytes = 4096;

    // Extender connectors (21, 807) get consecutive stream ports from
    // nextStreamPort; everything else is the system base's factory.
    CNode* CreateChildNode(std::uint16_t type, std::uint16_t subtype) override;
    // The IP camera system's parameters, then the device link ("deviceAddress"
    // VT_UI4, "descriptionPort" and "commandPort" VT_UI2) and the first stream
    // port ("firstStreamPort" VT_UI2, taken only while the system has no
    // children). Starts the device exchange the first time, and makes it anew
    // when the device link changed. Host's thread.
    HRESULT ReadParameterList() override;

    // Words the description socket's events for the host; drops everything
    // else. Any thread.
    void OnMessage(CMessageServer* sender, std::int32_t code, std::int32_t error) override;

    // The device state; any thread.
    std::int32_t GetDeviceState();
    void SetDeviceState(std::int32_t state);

    // One step of the device exchange (periodic thread); system is this object.
    static void DeviceStep(void* system);

    // Stops the exchange (sending the stop document once when the device is
    // measuring), ends both sockets, then the connectors' threads.
    void StopThreads() override;

    // The link of the running exchange, or the one it will use. Host's thread.
    DeviceLink GetDeviceLink() const { return link_; }
    bool IsExchangeRunning() const { return exchangeRunning_; }
    // The device sockets; null while the exchange is not running. Host's thread.
    CUDPClient* GetDescriptionSocket() const { return descriptionSocket_.get(); }
    CUDPClient* GetCommandSocket() const { return commandSocket_.get(); }

    // The documents as built at construction (zero-terminated).
    const char* DescriptionDocument() const { return descriptionDocument_; }
    const char* StatusRequestDocument() const { return statusRequestDocument_; }
    const char* StartDocument() const { return startDocument_; }
    const char* StopDocument() const { return stopDocument_; }

    std::uint16_t nextStreamPort = kFirstStreamPort;

protected:
    CVideoSystemVideoExtender();

private:
    using DeviceSocket = std::unique_ptr<platform::Finished<CUDPClient>>;
    enum class Reply { None, Read, Unreadable };

    // Host's thread, with the periodic thread stopped or not yet started.
    void StartExchange();
    void StopExchange(bool sendStop);
    void EndSockets();

    void Step();                                    // periodic thread
    // *length: the bytes read, when a reply was read. Periodic thread.
    Reply AwaitReply(CUDPClient& socket, char* replyBuffer, std::int32_t* length);
    // Traces the reply's first length bytes, up to an ending zero.
    void TraceReply(const char* replyBuffer, std::int32_t length);

    DeviceSocket descriptionSocket_;
    DeviceSocket commandSocket_;
    // Written by the periodic thread and, once it has been joined, the host's.
    std::atomic<std::int32_t> deviceState_{DS_WAIT_SOCKETS};
    CPeriodicThread periodicThread_;
    platform::ManualResetEvent pollWake_{false};  // set when the periodic thread is asked to stop

    // Which socket's events are reported. Set while the socket is made (its
    // threads may raise before MakeSocket returns) and kept while it is ended,
    // so that its closing is reported too.
    std::mutex senderLock_;
    CMessageServer* descriptionSender_ = nullptr;  // guarded by senderLock_

    DeviceLink link_{kDefaultDeviceAddress, kDescriptionPort, kCommandPort};
    bool exchangeRunning_ = false;

    extender::DocumentBuffer descriptionDocument_;
    extender::DocumentBuffer statusRequestDocument_;
    extender::DocumentBuffer startDocument_;
    extender::DocumentBuffer stopDocument_;
};
