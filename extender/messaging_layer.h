#pragma once

// The base of the video extender system: an IP camera system that is also a
// message client and a message server of the socket library, with the one
// operation that puts socket events and other string-table messages in front
// of the user (ReportMessage), and the builders of the XML documents the
// extender sends to its device.
//
// ReportMessage runs on whatever thread calls it (socket threads, the
// device-exchange thread), possibly on two at once; it keeps no state.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ipcamera/video_system_ipcamera.h"
#include "net/message_server.h"

namespace extender {

// Size of the fixed text buffers the documents are built into, zero byte included.
inline constexpr std::size_t kDocumentBytes = 1400;
using DocumentBuffer = char[kDocumentBytes];

// The job names the device knows.
inline constexpr const char* kJobGetStatus = "getStatus";
inline constexpr const char* kJobStartMeasurement = "startMeasurement";
inline constexpr const char* kJobStopMeasurement = "stopMeasurement";

// The job command document for a job name (root ZORAbenchCmd); the name is
// inserted as given. Lines end with CR LF, the last one without.
std::string JobDocument(const char* jobName);
// The fixed device description document (root XELDev).
std::string DeviceDescriptionDocument();

// Copies a document into a zero-filled buffer; false (buffer left empty)
// when it does not fit with its ending zero.
bool CopyDocument(const std::string& document, DocumentBuffer& buffer);

}  // namespace extender

class VideoSystemMessageingLayer : public CVideoSystemIPCamera, public CMessageClient, public CMessageServer {
public:
    // Every message is dropped here; the extender system words them.
    void OnMessage(CMessageServer* sender, std::int32_t code, std::int32_t error) override;

    // Words the string-table text textId for this node, hands it to the
    // host's message list with the severity (1 error, 2 warning, 3
    // information) and traces it under the node's name (other severities
    // are not traced). error is a Winsock error number or 0. Always 0.
    // Any thread.
    virtual HRESULT ReportMessage(std::int32_t severity, std::int32_t textId, std::int32_t error);
    virtual HRESULT ReportMessage(std::int32_t severity, std::int32_t textId);

    // The text ReportMessage would send, at most 255 characters.
    std::string MessageText(std::int32_t textId, std::int32_t error) const;

protected:
    // The message server part has no client: it never raises anything.
    VideoSystemMessageingLayer() : CMessageServer(nullptr) {}
};
