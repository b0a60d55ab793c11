/*
 * Turns a socket message code into the severity and string-table id a client reports it with.
 * Codes that need their own pairing go through a switch; the unbroken run of Winsock call errors
 * is worded by offset arithmetic, which the compile-time check on both ranges backs.
 */
#include "net/socket_messages.h"

#include "resources/string_table.h"
#include "video_acquisition/driver.h"

// Only the length of the two ranges is compared: the codes span 17 - 10 = 7, so the ids must too.
// The order of the ids in between has to be kept by hand when one is added.
static_assert(resources::IDS_SOCKET_SEND_ERROR - resources::IDS_SOCKET_CREATE_ERROR ==
              SM_SEND_ERROR - SM_CREATE_ERROR);

std::optional<SocketMessageWording> WordingOfSocketMessage(std::int32_t code) {
    using namespace resources;
    switch (code) {
    case SM_CONNECTED: return SocketMessageWording{MS_INFORMATION, IDS_SOCKET_CONNECTED};
    case SM_DISCONNECTED: return SocketMessageWording{MS_INFORMATION, IDS_SOCKET_DISCONNECTED};
    case SM_DISCONNECTED_ACTIVE: return SocketMessageWording{MS_WARNING, IDS_SOCKET_DISCONNECTED};
    case SM_CONNECTION_LOST: return SocketMessageWording{MS_ERROR, IDS_SOCKET_CONNECTION_LOST};
    case SM_REMOTE_CLOSED: return SocketMessageWording{MS_WARNING, IDS_SOCKET_REMOTE_CLOSED};
    case SM_OPEN_ERROR: return SocketMessageWording{MS_ERROR, IDS_SOCKET_OPEN_ERROR};
    case SM_INPUT_ERROR: return SocketMessageWording{MS_ERROR, IDS_SOCKET_INPUT_ERROR};
    case SM_STARTUP_ERROR: return SocketMessageWording{MS_ERROR, IDS_WINSOCK_STARTUP_ERROR};
    case SM_CLEANUP_ERROR: return SocketMessageWording{MS_ERROR, IDS_WINSOCK_CLEANUP_ERROR};
    case SM_BUFFER_TOO_SMALL: return SocketMessageWording{MS_ERROR, IDS_SOCKET_BUFFER_TOO_SMALL};
    case SM_SEND_INCOMPLETE: return SocketMessageWording{MS_ERROR, IDS_SOCKET_SEND_INCOMPLETE};
    default: break;
    }
    // SM_CREATE_ERROR .. SM_SEND_ERROR are worded by IDS_SOCKET_CREATE_ERROR ..
    // IDS_SOCKET_SEND_ERROR in order.
    if (code >= SM_CREATE_ERROR && code <= SM_SEND_ERROR) {
        // For SM_LISTEN_ERROR the offset is 13 - 10 = 3, which picks the fourth id of the run.
        return SocketMessageWording{MS_ERROR, IDS_SOCKET_CREATE_ERROR + (code - SM_CREATE_ERROR)};
    }
    return std::nullopt;
}
