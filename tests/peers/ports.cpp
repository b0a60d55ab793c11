#include "ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "child_process.h"

namespace peers {
namespace {

std::uint16_t FreePort(int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw PeerError(std::string("free port: socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        int error = errno;
        close(fd);
        throw PeerError(std::string("free port: bind 127.0.0.1:0: ") + std::strerror(error));
    }
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

std::uint16_t FreeTcpPort() {
    return FreePort(SOCK_STREAM);
}

std::uint16_t FreeUdpPort() {
    return FreePort(SOCK_DGRAM);
}

namespace {

// Socket inodes of the listeners on `port` at 127.0.0.1 or any address.
std::vector<std::string> ListeningInodes(std::uint16_t port) {
    constexpr const char* kListen = "0A";
    std::vector<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const std::size_t colon = local.find(':');
        if (colon == std::string::npos || state != kListen) continue;
        const std::string address = local.substr(0, colon);
        const unsigned long localPort = std::stoul(local.substr(colon + 1), nullptr, 16);
        // Addresses are written as the 32-bit value in host order: 127.0.0.1 is 0100007F.
        if (localPort == port && (address == "0100007F" || address == "00000000")) inodes.push_back(inode);
    }
    return inodes;
}

}  // namespace

bool TcpListening(std::uint16_t port) {
    return !ListeningInodes(port).empty();
}

bool TcpListeningBy(int pid, std::uint16_t port) {
    const std::vector<std::string> inodes = ListeningInodes(port);
    if (inodes.empty()) return false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code readError;
        const std::string target = std::filesystem::read_symlink(entry.path(), readError).string();
        for (const std::string& inode : inodes)
            if (target == "socket:[" + inode + "]") return true;
    }
    return false;
}

}  // namespace peers
