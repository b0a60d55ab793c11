#pragma once

// The message codes sockets raise and the words a client reports them in.
// net/ formats no text: a wording names the string-table text, and the client
// that reports it fills the text's placeholders (the node name; for
// SM_STARTUP_ERROR, SM_CLEANUP_ERROR and the error codes SM_CREATE_ERROR to
// SM_SEND_ERROR also the Winsock error number and its reason text).

#include <cstdint>
#include <optional>

enum ET_SocketMessage : std::int32_t {
    SM_CONNECTED = 1,            // a socket was installed; or data again after a UDP receive time-out
    SM_DISCONNECTED = 2,         // Close while the object shuts down
    SM_DISCONNECTED_ACTIVE = 3,  // Close while the object runs
    SM_CONNECTION_LOST = 4,      // the receive thread ended on a connection error; or a UDP receive timed out
    SM_REMOTE_CLOSED = 5,        // recv returned 0
    SM_OPEN_ERROR = 6,           // fault while installing a newly opened socket
    SM_INPUT_ERROR = 7,          // fault in the receive thread outside its loop
    SM_STARTUP_ERROR = 8,        // process-wide Winsock start-up failed (no socket raises it)
    SM_CLEANUP_ERROR = 9,        // process-wide Winsock clean-up failed (no socket raises it)
    SM_CREATE_ERROR = 10,        // socket failed
    SM_BIND_ERROR = 11,          // bind failed
    SM_CLOSE_ERROR = 12,         // closesocket failed
    SM_LISTEN_ERROR = 13,        // listen failed
    SM_ACCEPT_ERROR = 14,        // accept failed
    SM_CONNECT_ERROR = 15,       // connect failed
    SM_RECEIVE_ERROR = 16,       // recv failed
    SM_SEND_ERROR = 17,          // send failed
    SM_BUFFER_TOO_SMALL = 18,    // recv reported more bytes than the buffer holds
    SM_SEND_INCOMPLETE = 19,     // send sent fewer bytes than asked
};

// Codes 9 to 17 name a failed Winsock call and travel with its error number.
[[nodiscard]] constexpr bool IsSocketErrorCode(std::int32_t code) {
    return code >= SM_CLEANUP_ERROR && code <= SM_SEND_ERROR;
}

// How a client that reports socket messages words one: the host message
// severity (1 error, 2 warning, 3 information) and the string-table id.
struct SocketMessageWording {
    std::int32_t severity;
    int textId;
};

// The wording of a socket message code; nullopt for codes that are not reported.
std::optional<SocketMessageWording> WordingOfSocketMessage(std::int32_t code);
