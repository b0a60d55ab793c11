/*
 * Holds a fixed table of message texts and turns an id into a finished message. LoadString is the
 * single way into the table; ReasonText and FillText both go through it. For a socket failure,
 * ReasonTextId first maps the Winsock error and the id of the message being completed to a second
 * id, ReasonText turns that into a sentence, and the sentence can then fill the last placeholder
 * of the message through FillText. Nothing here changes after compilation, so the functions share
 * no mutable state and need no order of calls.
 */
#include "resources/string_table.h"

#include <array>
#include <cstring>
#include <utility>

#include "platform/winsock/winsock.h"

namespace resources {
namespace {

// One row of the table. The text is a string literal, so pointers handed out by LoadString stay
// valid for the whole run and must not be freed.
struct Entry {
    int id;
    const char* text;
};

// The ids have to agree with StringId in the header, because ReasonTextId returns those constants
// and they are looked up here. Gaps such as 104, 365 and 367 are allowed. Placeholder order is
// part of the contract: texts like 332 expect a name, the error code and then the reason, and
// swapping them would put arguments in the wrong places.
constexpr std::array kStrings = {
    Entry{101, "The video settings are not supported by the camera."},
    Entry{102, "No suitable cameras found."},
    Entry{103, "The video format has been adapted because the configured settings are not available."},
    Entry{105, "Video channel"},
    Entry{106, "System is not available"},
    Entry{107, "Searching for available video devices"},
    Entry{108, "Synchronization of the video devices with the configuration"},
    Entry{109, "Reset the devices"},
    Entry{110, "DirectShow: Search for devices"},
    Entry{111, "Camera"},
    Entry{112, "Initializing DirectShow camera"},
    Entry{113, "Initializing IP camera"},
    Entry{114, "Initializing '%s'"},
    Entry{115, "'%s': Image dropped because it is to big. Reduce resolution or jpeg quality."},
    Entry{116, "Video frame dropped (too big for transmission)."},
    Entry{117, "'%s': The camera is in use by another program."},
    Entry{118, "'%s': The camera has been disconnected. The recording of this camera has ended."},
    Entry{119, "'%s': The camera has stopped delivering pictures. The recording of this camera has ended."},
    Entry{201, "Automatic hardware detection is not supported."},
    Entry{202, "Unexpected error during acquisition preparation."},
    Entry{203, "Unexpected error during acquisition startup."},
    Entry{204, "Unexpected error when stopping acquisition."},
    Entry{205, "Unexpected error when finishng acquisition."},
    Entry{206, "Unexpected error with setting packet values."},

    Entry{301, "%s: Error initialising Winsock.dll (error code: %d). %s"},
    Entry{302, "%s: Error terminating Winsock.dll (error code: %d). %s"},
    Entry{321, "%s: Socket connected."},
    Entry{322, "%s: Socket disconnected."},
    Entry{323, "%s: Lost connection."},
    Entry{324, "%s: Remote socket closed."},
    Entry{325, "%s: Error opening socket connection."},
    Entry{326, "%s: Error processing input data."},
    Entry{327, "%s: Error creating socket (error code: %d). %s"},
    Entry{328, "%s: Error binding local socket (error code: %d). %s"},
    Entry{329, "%s: Error closing socket (error code: %d). %s"},
    Entry{330, "%s: Error listening for incoming connection (error code: %d). %s"},
    Entry{331, "%s: Error accepting incoming connection (error code: %d). %s"},
    Entry{332, "%s: Error connecting socket (error code: %d). %s"},
    Entry{333, "%s: Error receiving data (error code: %d). %s"},
    Entry{334, "%s: Error sending data (error code: %d). %s"},
    Entry{335, "%s: The intern buffer is too small for receiving the data. Data might be lost."},
    Entry{336, "%s: Not all data has been sent to remote connection. Data might be lost."},

    Entry{351, "Network not available."},
    Entry{352, "Operation is blocked by other process."},
    Entry{353, "Too many open Sockets."},
    Entry{354, "No buffer space avaliable."},
    Entry{355, "Missing successful initialisation of Winsock.dll."},
    Entry{356, "The Socket is already bound to an address."},
    Entry{357, "The Socket is not listening for incoming connections."},
    Entry{358, "The socket has not been bound to a local address"},
    Entry{359, "Attempt to bind, connect or send to a broadcast address, but the socket is not "
               "configured for broadcasting data."},
    Entry{360, "The local socket (protocol/network address/port) is already in use. Set the local "
               "port number to a different value."},
    Entry{361, "Invalid settings for the local socket (protocol/network address/port)."},
    Entry{362, "Invalid settings for the remote socket (protocol/network address/port)."},
    Entry{363, "The socket is already connected"},
    Entry{364, "Incoming connection was terminated by the romote computer before it could be accepted."},
    Entry{366, "TCP: The connection has been broken. - UDP: Time to live has expired."},
    Entry{368, "The attempt to connect was forcefully rejected."},
    Entry{369, "The network cannot be reached."},
    Entry{370, "The remote host cannot be reached."},
    Entry{371, "The connection has been dropped because of a network failure or because the remote "
               "system failed to respond."},
    Entry{372, "The socket is not connected."},
    Entry{373, "The socket has been shut down."},
    Entry{374, "The message was too large to fit into the specified buffer and was truncated."},
    Entry{375, "The message is larger than the maximum supported by the underlying transport."},
    Entry{376, "Connection was terminated due to a time-out or failure. The socket is no longer usable."},
    Entry{377, "Blocking operation was canceled."},
};

}  // namespace

const char* LoadString(int id) {
    // A linear scan, so rows need not be sorted; if an id appeared twice, the first row would win.
    for (const Entry& entry : kStrings) {
        if (entry.id == id) return entry.text;
    }
    return nullptr;
}

// Zero can mean "no reason" because no row of the table uses it as an id.
int ReasonTextId(int winsockError, int messageTextId) {
    using namespace winsock;
    const int m = messageTextId;
    // Receiving and sending share their reason for WSAEINVAL and WSAECONNRESET, but not for
    // WSAEMSGSIZE.
    const bool receiveOrSend = m == IDS_SOCKET_RECEIVE_ERROR || m == IDS_SOCKET_SEND_ERROR;
    switch (winsockError) {
    case WSAEINTR: return IDS_REASON_CANCELLED;
    case WSAEACCES: return IDS_REASON_BROADCAST;
    // The same error has a different cause for each operation: 328 (bind) gives 356, 330 (listen)
    // gives 358 and 331 (accept) gives 357. Connecting, 332, gets no reason.
    case WSAEINVAL:
        if (m == IDS_SOCKET_BIND_ERROR) return IDS_REASON_ALREADY_BOUND;
        if (m == IDS_SOCKET_LISTEN_ERROR || receiveOrSend) return IDS_REASON_NOT_BOUND;
        if (m == IDS_SOCKET_ACCEPT_ERROR) return IDS_REASON_NOT_LISTENING;
        return 0;
    case WSAEMFILE: return IDS_REASON_TOO_MANY_SOCKETS;
    case WSAEINPROGRESS: return IDS_REASON_IN_PROGRESS;
    case WSAEMSGSIZE:
        if (m == IDS_SOCKET_RECEIVE_ERROR) return IDS_REASON_RECEIVE_TRUNCATED;
        if (m == IDS_SOCKET_SEND_ERROR) return IDS_REASON_SEND_TOO_LARGE;
        return 0;
    case WSAEADDRINUSE: return IDS_REASON_ADDRESS_IN_USE;
    // Binding concerns the local address and connecting the remote one, so the message id decides
    // which of the two the text names.
    case WSAEADDRNOTAVAIL:
        if (m == IDS_SOCKET_BIND_ERROR) return IDS_REASON_BAD_LOCAL_ADDRESS;
        if (m == IDS_SOCKET_CONNECT_ERROR) return IDS_REASON_BAD_REMOTE_ADDRESS;
        return 0;
    case WSAENETDOWN: return IDS_REASON_NETWORK_DOWN;
    case WSAENETUNREACH: return IDS_REASON_NETWORK_UNREACHABLE;
    case WSAENETRESET: return IDS_REASON_NETWORK_RESET;
    case WSAECONNABORTED: return IDS_REASON_CONNECTION_ABORTED;
    case WSAECONNRESET:
        return (m == IDS_SOCKET_ACCEPT_ERROR || receiveOrSend) ? IDS_REASON_RESET_BEFORE_ACCEPT : 0;
    case WSAENOBUFS: return IDS_REASON_NO_BUFFERS;
    case WSAEISCONN: return IDS_REASON_ALREADY_CONNECTED;
    case WSAENOTCONN: return IDS_REASON_NOT_CONNECTED;
    case WSAESHUTDOWN: return IDS_REASON_SHUT_DOWN;
    case WSAETIMEDOUT: return IDS_REASON_TIMED_OUT;
    case WSAECONNREFUSED: return IDS_REASON_REFUSED;
    case WSAEHOSTUNREACH: return IDS_REASON_HOST_UNREACHABLE;
    case WSANOTINITIALISED: return IDS_REASON_NOT_INITIALISED;
    default: return 0;
    }
}

// Never returns null, so the result can go straight into a string_view argument of FillText, which
// must not be built from a null pointer.
const char* ReasonText(int winsockError, int messageTextId) {
    const int id = ReasonTextId(winsockError, messageTextId);
    // The second null check below also covers an id that has no row in the table.
    const char* text = id != 0 ? LoadString(id) : nullptr;
    return text != nullptr ? text : "";
}

// With id 327 and the arguments "Cam", "5" and "Why.", the result is "Cam: Error creating socket
// (error code: 5). Why." Arguments beyond the last placeholder are ignored.
std::string FillText(int id, std::initializer_list<std::string_view> arguments) {
    const char* text = LoadString(id);
    if (text == nullptr) return {};
    std::string out;
    auto next = arguments.begin();
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        // Tested before the conversion scan, so an escaped percent sign uses up no argument.
        if (p[1] == '%') {
            out += '%';
            ++p;
            continue;
        }
        // A conversion: flags, width, precision and length, then its letter.
        const char* q = p + 1;
        while (*q != '\0' && std::strchr("-+ #0123456789.lhILqjzt", *q) != nullptr) ++q;
        // The text ended inside a conversion; the unfinished part is dropped and what was built so
        // far is returned.
        if (*q == '\0') break;
        // The conversion letter is not examined, so %d takes its argument as ready text just like
        // %s. The argument is copied whole and not scanned again, so a percent sign inside it
        // stays as it is.
        if (next != arguments.end()) out += *next++;
        // Leaves p on the conversion letter; the loop's increment then steps past it.
        p = q;
    }
    return out;
}

}  // namespace resources
