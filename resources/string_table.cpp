#include "resources/string_table.h"

#include <array>
#include <utility>

namespace resources {
namespace {

struct Entry {
    int id;
    const char* text;
};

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
    for (const Entry& entry : kStrings) {
        if (entry.id == id) return entry.text;
    }
    return nullptr;
}

int ReasonTextId(int winsockError, int messageTextId) {
    const int m = messageTextId;
    switch (winsockError) {
    case 10004: return 377;
    case 10013: return 359;
    case 10022:
        if (m == 328) return 356;
        if (m == 330 || m == 333 || m == 334) return 358;
        if (m == 331) return 357;
        return 0;
    case 10024: return 353;
    case 10036: return 352;
    case 10040:
        if (m == 333) return 374;
        if (m == 334) return 375;
        return 0;
    case 10048: return 360;
    case 10049:
        if (m == 328) return 361;
        if (m == 332) return 362;
        return 0;
    case 10050: return 351;
    case 10051: return 369;
    case 10052: return 366;
    case 10053: return 376;
    case 10054: return (m == 331 || m == 333 || m == 334) ? 364 : 0;
    case 10055: return 354;
    case 10056: return 363;
    case 10057: return 372;
    case 10058: return 373;
    case 10060: return 371;
    case 10061: return 368;
    case 10065: return 370;
    case 10093: return 355;
    default: return 0;
    }
}

const char* ReasonText(int winsockError, int messageTextId) {
    const int id = ReasonTextId(winsockError, messageTextId);
    const char* text = id != 0 ? LoadString(id) : nullptr;
    return text != nullptr ? text : "";
}

}  // namespace resources
