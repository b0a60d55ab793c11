#pragma once

// The driver's user-facing texts, looked up by id, and the choice of a reason
// text for a Winsock error. Texts are UTF-8 here; the driver converts them to
// UTF-16 where they leave towards the host. Texts with placeholders are
// printf formats.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace resources {

// Ids of the texts the code refers to by name.
enum StringId : int {
    IDS_SETTINGS_NOT_SUPPORTED = 101,
    IDS_NO_CAMERAS_FOUND = 102,
    IDS_FORMAT_ADAPTED = 103,
    IDS_VIDEO_CHANNEL = 105,
    IDS_SYSTEM_NOT_AVAILABLE = 106,
    IDS_SEARCHING_DEVICES = 107,
    IDS_SYNCHRONIZATION = 108,
    IDS_RESET_DEVICES = 109,
    IDS_DIRECTSHOW_SEARCH = 110,
    IDS_CAMERA = 111,
    IDS_INIT_DIRECTSHOW_CAMERA = 112,
    IDS_INIT_IP_CAMERA = 113,
    IDS_INITIALIZING_FORMAT = 114,
    IDS_IMAGE_TOO_BIG = 115,
    IDS_FRAME_TOO_BIG = 116,
    IDS_CAMERA_BUSY = 117,
    IDS_CAMERA_DISCONNECTED = 118,
    IDS_CAMERA_STREAM_ENDED = 119,
    IDS_DETECTION_NOT_SUPPORTED = 201,
    IDS_ERROR_PREPARE = 202,
    IDS_ERROR_START = 203,
    IDS_ERROR_STOP = 204,
    IDS_ERROR_FINISH = 205,
    IDS_ERROR_PACKET_VALUES = 206,

    IDS_WINSOCK_STARTUP_ERROR = 301,
    IDS_WINSOCK_CLEANUP_ERROR = 302,
    IDS_SOCKET_CONNECTED = 321,
    IDS_SOCKET_DISCONNECTED = 322,
    IDS_SOCKET_CONNECTION_LOST = 323,
    IDS_SOCKET_REMOTE_CLOSED = 324,
    IDS_SOCKET_OPEN_ERROR = 325,
    IDS_SOCKET_INPUT_ERROR = 326,
    IDS_SOCKET_CREATE_ERROR = 327,
    IDS_SOCKET_BIND_ERROR = 328,
    IDS_SOCKET_CLOSE_ERROR = 329,
    IDS_SOCKET_LISTEN_ERROR = 330,
    IDS_SOCKET_ACCEPT_ERROR = 331,
    IDS_SOCKET_CONNECT_ERROR = 332,
    IDS_SOCKET_RECEIVE_ERROR = 333,
    IDS_SOCKET_SEND_ERROR = 334,
    IDS_SOCKET_BUFFER_TOO_SMALL = 335,
    IDS_SOCKET_SEND_INCOMPLETE = 336,

    // Reasons that complete a socket text, chosen by the Winsock error.
    IDS_REASON_NETWORK_DOWN = 351,
    IDS_REASON_IN_PROGRESS = 352,
    IDS_REASON_TOO_MANY_SOCKETS = 353,
    IDS_REASON_NO_BUFFERS = 354,
    IDS_REASON_NOT_INITIALISED = 355,
    IDS_REASON_ALREADY_BOUND = 356,
    IDS_REASON_NOT_LISTENING = 357,
    IDS_REASON_NOT_BOUND = 358,
    IDS_REASON_BROADCAST = 359,
    IDS_REASON_ADDRESS_IN_USE = 360,
    IDS_REASON_BAD_LOCAL_ADDRESS = 361,
    IDS_REASON_BAD_REMOTE_ADDRESS = 362,
    IDS_REASON_ALREADY_CONNECTED = 363,
    IDS_REASON_RESET_BEFORE_ACCEPT = 364,
    IDS_REASON_NETWORK_RESET = 366,
    IDS_REASON_REFUSED = 368,
    IDS_REASON_NETWORK_UNREACHABLE = 369,
    IDS_REASON_HOST_UNREACHABLE = 370,
    IDS_REASON_TIMED_OUT = 371,
    IDS_REASON_NOT_CONNECTED = 372,
    IDS_REASON_SHUT_DOWN = 373,
    IDS_REASON_RECEIVE_TRUNCATED = 374,
    IDS_REASON_SEND_TOO_LARGE = 375,
    IDS_REASON_CONNECTION_ABORTED = 376,
    IDS_REASON_CANCELLED = 377,
};

// Capacity of the host's text buffers, in UTF-16 characters with the ending zero.
inline constexpr std::size_t kTextBufferChars = 256;

// The text with that id, or nullptr when the table has none (104, say).
const char* LoadString(int id);

// The text with that id, its placeholders (%s, %d, ...) filled in order with
// the given texts, "%%" as "%". No printf: a text of the table can never
// read more arguments than it is given; a placeholder without an argument
// stays empty. "" for an unknown id.
std::string FillText(int id, std::initializer_list<std::string_view> arguments);

// The reason text id for a Winsock error, chosen by the error and, for some
// errors, by the id of the message text it completes; 0 when there is none.
int ReasonTextId(int winsockError, int messageTextId);

// The reason text for a Winsock error ("" when there is none).
const char* ReasonText(int winsockError, int messageTextId);

}  // namespace resources
