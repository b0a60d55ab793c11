#include "vlc_rtsp_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "ports.h"

namespace peers {

VlcRtspServer::~VlcRtspServer() {
    Stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

void VlcRtspServer::Start(std::chrono::milliseconds readyTimeout) {
    Stop();
    if (access("/usr/bin/cvlc", X_OK) != 0) {
        throw PeerError("VLC RTSP server: /usr/bin/cvlc is missing (Debian packages vlc-bin, vlc-plugin-base: make deps)");
    }
    if (folder_.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vacq-vlc-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw PeerError("VLC RTSP server: cannot make a folder for the clip");
        folder_ = pattern;
        chmod(folder_.c_str(), 0755);
        ChildProcess ffmpeg;
        ffmpeg.Start({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                      "testsrc2=size=320x240:rate=25", "-t", "30", "-c:v", "libx264", "-preset", "ultrafast",
                      "-tune", "zerolatency", "-g", "25", "-threads", "1", "-f", "mpegts", folder_ + "/clip.ts"});
        if (!ffmpeg.WaitForExit(std::chrono::seconds(60)) || ffmpeg.ExitStatus() != 0) {
            throw PeerError("VLC RTSP server: ffmpeg could not make the clip\n" + ffmpeg.OutputTail());
        }
        chmod((folder_ + "/clip.ts").c_str(), 0644);
    }
    port_ = FreeTcpPort();
    std::vector<std::string> argv;
    if (geteuid() == 0) argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    for (const std::string& word :
         {std::string("/usr/bin/cvlc"), std::string("--no-audio"), std::string("--loop"), folder_ + "/clip.ts",
          std::string("--sout"),
          "#rtp{sdp=rtsp://127.0.0.1:" + std::to_string(port_) + std::string(kPath) + "}"}) {
        argv.push_back(word);
    }
    // VLC keeps its settings under HOME; nobody's is not writable.
    child_.Start(argv, {"HOME=" + folder_, "XDG_CONFIG_HOME=" + folder_, "XDG_CACHE_HOME=" + folder_});
    const auto deadline = std::chrono::steady_clock::now() + readyTimeout;
    while (!TcpListeningBy(child_.Pid(), port_)) {
        if (!child_.Running()) throw PeerError("VLC RTSP server ended at its start\n" + child_.OutputTail());
        if (std::chrono::steady_clock::now() > deadline) {
            child_.Stop();
            throw PeerError("VLC RTSP server: not listening on 127.0.0.1:" + std::to_string(port_) + " in time\n" +
                            child_.OutputTail());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // VLC listens before its input plays: a client is served once ten
    // pictures have come through.
    ChildProcess probe;
    probe.Start({"ffprobe", "-v", "error", "-rtsp_transport", "udp", "-select_streams", "v", "-read_intervals",
                 "%+#10", "-show_entries", "frame=pts", "-of", "csv", Url()});
    if (!probe.WaitForExit(std::chrono::seconds(15)) || probe.ExitStatus() != 0) {
        probe.Stop();
        child_.Stop();
        throw PeerError("VLC RTSP server: no pictures came through\n" + probe.OutputTail() + "\nVLC:\n" +
                        child_.OutputTail());
    }
}

bool VlcRtspServer::Stop(std::chrono::milliseconds grace) { return child_.Stop(grace); }

std::string VlcRtspServer::Url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + kPath; }

}  // namespace peers
