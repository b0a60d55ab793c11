/*
 * Builds two XML documents as text, copies documents into fixed-size buffers, and turns
 * string-table ids into messages for the host. Both documents are lists of indented lines put
 * together by one joining helper. A report takes its time stamp, composes the text once, and sends
 * that same text to the host's callback and then to the trace that fits its severity.
 */
#include "extender/messaging_layer.h"

#include <cstring>
#include <string>

#include "driver/driver_state.h"
#include "resources/string_table.h"

namespace extender {

namespace {

constexpr const char* kLineEnd = "\r\n";
constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"Windows-1252\"?>";

struct Line {
    // Number of leading spaces. It must not be negative, because the conversion to an unsigned
    // count would make it huge.
    int indent;
    std::string text;
};

// Puts line ends between lines only, none after the last: {0, "<a>"} and {2, "<b/>"} give "<a>",
// CR LF, two spaces, "<b/>".
std::string Join(const std::initializer_list<Line>& lines) {
    std::string document;
    bool first = true;
    for (const Line& line : lines) {
        if (!first) document += kLineEnd;
        first = false;
        document.append(static_cast<std::size_t>(line.indent), ' ');
        document += line.text;
    }
    return document;
}

}  // namespace

// A null jobName gives an empty Name element, so the document keeps its structure.
std::string JobDocument(const char* jobName) {
    return Join({
        {0, kXmlDeclaration},
        {0, "<ZORAbenchCmd xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xsi:noNamespaceSchemaLocation=\"ZORAbenchCmd.xsd\">"},
        {2, "<OnConnect>"},
        {4, "<JobList>"},
        {6, "<Job>"},
        {8, std::string("<Name>") + (jobName != nullptr ? jobName : "") + "</Name>"},
        {6, "</Job>"},
        {4, "</JobList>"},
        {2, "</OnConnect>"},
        {0, "</ZORAbenchCmd>"},
    });
}

// Every value is a literal, so each call returns the same text, whatever the system's
// configuration.
std::string DeviceDescriptionDocument() {
    return Join({
        {0, kXmlDeclaration},
        {0, "<XELDev>"},
        {2, "<serialNo>99999999</serialNo>"},
        {2, "<DevSpecific>"},
        {4, "<QVTXApplet>"},
        {6, "<Version>"},
        {8, "<major>1</major>"},
        {8, "<minor>1</minor>"},
        {8, "<build>0</build>"},
        {8, "<revision>0</revision>"},
        {8, "<edition>BETA</edition>"},
        {6, "</Version>"},
        {6, "<Interfaces>"},
        {8, "<Eth>"},
        {10, "<mac>00FF0A1443F5</mac>"},
        {10, "<ip>192.168.1.1</ip>"},
        {10, "<subnet>255.255.255.0</subnet>"},
        {8, "</Eth>"},
        {6, "</Interfaces>"},
        {6, "<QVTXService>"},
        {8, "<port>10001</port>"},
        {8, "<timeout>60000</timeout>"},
        {6, "</QVTXService>"},
        {4, "</QVTXApplet>"},
        {2, "</DevSpecific>"},
        {0, "</XELDev>"},
    });
}

// Clears the whole buffer first, which supplies the terminator and removes old bytes. The document
// needs one byte to spare: a size of kDocumentBytes - 1 fits, while kDocumentBytes returns false
// and leaves the buffer all zero.
bool CopyDocument(const std::string& document, DocumentBuffer& buffer) {
    std::memset(buffer, 0, kDocumentBytes);
    if (document.size() + 1 > kDocumentBytes) return false;
    std::memcpy(buffer, document.data(), document.size());
    return true;
}

}  // namespace extender

void VideoSystemMessageingLayer::OnMessage(CMessageServer*, std::int32_t, std::int32_t) {}

std::string VideoSystemMessageingLayer::MessageText(std::int32_t textId, std::int32_t error) const {
    using namespace resources;
    // An id without a table entry ends here with an empty text, before any filling.
    if (LoadString(textId) == nullptr) return {};
    // The range tests rely on the numeric order of the ids: an id added inside a range gets that
    // range's values. The reason group is tested first and fills in name, error number and reason,
    // in that order; the name group fills in the name alone.
    const bool withReason = textId == IDS_WINSOCK_STARTUP_ERROR || textId == IDS_WINSOCK_CLEANUP_ERROR ||
                            (textId >= IDS_SOCKET_CREATE_ERROR && textId <= IDS_SOCKET_SEND_ERROR);
    const bool withName = (textId >= IDS_SOCKET_CONNECTED && textId <= IDS_SOCKET_INPUT_ERROR) ||
                          textId == IDS_SOCKET_BUFFER_TOO_SMALL || textId == IDS_SOCKET_SEND_INCOMPLETE;
    // The table's texts are filled, never used as formats; the result is cut
    // to what the host's buffer holds.
    std::string text;
    if (withReason) {
        text = FillText(textId, {GetName(), std::to_string(error), ReasonText(error, textId)});
    } else if (withName) {
        text = FillText(textId, {GetName()});
    } else {
        text = FillText(textId, {});
    }
    return driver::FormatLine("%s", text.c_str());
}

// The time stamp is taken before the text is composed, so it marks the moment of the report. An
// unknown textId still reaches the host, with an empty text. A severity outside the three cases
// goes to the host but not to the trace.
HRESULT VideoSystemMessageingLayer::ReportMessage(std::int32_t severity, std::int32_t textId, std::int32_t error) {
    const std::int64_t timeStamp = driver::TimeStampNow();
    const std::string text = MessageText(textId, error);
    driver::CallHostMessage(timeStamp, severity, text);
    switch (severity) {
    case MS_ERROR: CQuorConfiguration::TraceError(GetName(), text); break;
    case MS_WARNING: CQuorConfiguration::TraceWarning(GetName(), text); break;
    case MS_INFORMATION: CQuorConfiguration::TraceInformation(GetName(), text); break;
    default: break;
    }
    return S_OK;
}

// Passes error 0, so it suits texts that show no error number or reason.
HRESULT VideoSystemMessageingLayer::ReportMessage(std::int32_t severity, std::int32_t textId) {
    return ReportMessage(severity, textId, 0);
}
