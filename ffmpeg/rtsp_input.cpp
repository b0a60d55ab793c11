#include "ffmpeg/rtsp_input.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "ffmpeg/log_route.h"

namespace ffmpeg {

namespace {

// Lines of FFmpeg 5.1's RTSP demuxer (libavformat/rtsp.c) the guard follows,
// each logged with the input's AVFormatContext as its object:
// ff_rtsp_connect, once the reply was a redirect and before it connects to
// the new address;
constexpr const char kRedirectLine[] = "Status %d: Redirecting to %s\n";
// ff_rtsp_read_reply, for every byte of a reply's header (and for the first
// byte of interleaved media, '$');
constexpr const char kReplyByteLine[] = "ret=%d c=%02x [%c]\n";
// ff_rtsp_read_reply, for every line of a reply's header, the empty one that
// ends it too.
constexpr const char kReplyLine[] = "line='%s'\n";
// What FFmpeg says when the protocol whitelist refuses a connection
// (libavformat/avio.c).
constexpr const char kWhitelistRefusal[] = "Protocol '%s' not on whitelist '%s'!\n";
// A protocol whitelist that names no protocol: no connection passes it.
constexpr const char kNoProtocol[] = "none-after-redirect";

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The authority of a URL: from "://" to the first of "/?#", as FFmpeg's
// av_url_split cuts it.
std::string AuthorityOf(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    const std::size_t start = scheme + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The user information of a URL as written ("user:password", percent-encoded
// as the URL has it); empty when there is none.
std::string UserinfoOf(const std::string& url) {
    const std::string authority = AuthorityOf(url);
    const std::size_t at = authority.rfind('@');
    return at == std::string::npos ? std::string() : authority.substr(0, at);
}

// Where FFmpeg connects for a URL: the parts its RTSP demuxer takes from
// av_url_split, the scheme's default port where the URL names none.
struct Address {
    std::string scheme;
    std::string host;
    int port = -1;
    bool userinfo = false;  // the URL carries user information of its own

    bool SameAs(const Address& other) const {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
    std::string HostAndPort() const { return host + ":" + std::to_string(port); }
};

Address AddressOf(const std::string& url) {
    // The buffer sizes of ff_rtsp_connect, so that both cut alike.
    char proto[128] = {};
    char auth[128] = {};
    char host[1024] = {};
    char path[1024] = {};
    int port = -1;
    av_url_split(proto, sizeof proto, auth, sizeof auth, host, sizeof host, &port, path, sizeof path, url.c_str());
    Address address;
    address.scheme = Lower(proto);
    address.host = Lower(host);
    address.port = port >= 0 ? port : address.scheme == "rtsps" ? 322 : 554;
    address.userinfo = AuthorityOf(url).find('@') != std::string::npos;
    return address;
}

std::string WithUserinfo(const std::string& url, const std::string& userinfo) {
    const std::size_t start = url.find("://") + 3;
    return url.substr(0, start) + userinfo + "@" + url.substr(start);
}

// A line of the opener's own, sent as FFmpeg's error lines are.
void Note(const std::string& text) { av_log(nullptr, AV_LOG_ERROR, "RTSP: %s\n", text.c_str()); }

enum class Ending { kNone, kRedirect, kHeaderTooLong, kContentTooLarge };

// What one opening of an RTSP input keeps beside its demuxer: the interrupt
// callback its connections get (the caller's, and the guard's own end) and
// the watcher of its demuxer's lines.
class RtspGuard final : public InputExtras, public LogWatcher {
public:
    RtspGuard(const AVIOInterruptCB& caller, std::string shownUrl)
        : caller_(caller), shownUrl_(std::move(shownUrl)) {}
    ~RtspGuard() override = default;
    RtspGuard(const RtspGuard&) = delete;
    RtspGuard& operator=(const RtspGuard&) = delete;

    AVIOInterruptCB Callback() { return {&RtspGuard::Interrupted, this}; }
    // The input whose lines are followed; null once it is gone.
    void Follow(AVFormatContext* input) { input_.store(input); }

    // Read on the thread that used the input, once its call returned: the
    // lines that set these came on that thread.
    Ending ending() const { return ending_; }
    int status() const { return status_; }
    const std::string& location() const { return location_; }

    // Says once why a reply ended the input.
    void NoteReplyEnding() {
        if (ending_ != Ending::kHeaderTooLong && ending_ != Ending::kContentTooLarge) return;
        if (noted_.exchange(true)) return;
        if (ending_ == Ending::kContentTooLarge) {
            Note(shownUrl_ + ": a reply of the server announces " + std::to_string(announcedBytes_) +
                 " bytes of content, more than the " + std::to_string(kMaxReplyContentBytes) +
                 " taken: the input is given up");
        } else {
            Note(shownUrl_ + ": a reply header of the server goes on beyond " + std::to_string(kMaxReplyHeaderBytes) +
                 " bytes: the input is given up");
        }
    }

private:
    static int Interrupted(void* opaque) {
        auto* self = static_cast<RtspGuard*>(opaque);
        if (self->ended_.load()) {
            // A reply during the reading ends the input here; an opening
            // says it when it returns.
            self->NoteReplyEnding();
            return 1;
        }
        return self->caller_.callback != nullptr ? self->caller_.callback(self->caller_.opaque) : 0;
    }

    bool Saw(void* object, int, const char* format, va_list args) override {
        AVFormatContext* input = input_.load();
        if (object == nullptr || object != input) {
            // The refusal of the connection that was not made after a
            // redirect (its object is that connection).
            return redirected_.load() && std::strcmp(format, kWhitelistRefusal) == 0;
        }
        if (std::strcmp(format, kReplyByteLine) == 0) {
            (void)va_arg(args, int);
            const int byte = va_arg(args, int);
            if (lineBytes_ == 0 && byte == '$') return false;  // interleaved media, not a reply
            ++lineBytes_;
            if (++headerBytes_ > kMaxReplyHeaderBytes) End(Ending::kHeaderTooLong);
            return false;
        }
        if (std::strcmp(format, kReplyLine) == 0) {
            const char* line = va_arg(args, const char*);
            lineBytes_ = 0;
            if (line == nullptr || line[0] == '\0') {
                headerBytes_ = 0;  // the header has ended; its content comes next
                return false;
            }
            const char* value = nullptr;
            if (av_stristart(line, "Content-Length:", &value) != 0) {
                // The length as FFmpeg reads it (ff_rtsp_parse_line).
                const int bytes = static_cast<int>(std::strtol(value, nullptr, 10));
                if (bytes > kMaxReplyContentBytes) {
                    announcedBytes_ = bytes;
                    End(Ending::kContentTooLarge);
                }
            }
            return false;
        }
        if (std::strcmp(format, kRedirectLine) == 0) {
            status_ = va_arg(args, int);
            const char* url = va_arg(args, const char*);
            location_ = url != nullptr ? url : "";
            // FFmpeg opens the new address's connection next, through the
            // input's protocol whitelist: this one lets none pass. Should it
            // connect all the same, the interrupt ends it before it writes.
            (void)av_opt_set(input, "protocol_whitelist", kNoProtocol, 0);
            redirected_.store(true);
            End(Ending::kRedirect);
            return true;  // the opener says it, without the URL's credentials
        }
        return false;
    }

    void End(Ending why) {
        if (ending_ == Ending::kNone) ending_ = why;
        ended_.store(true);
    }

    const AVIOInterruptCB caller_;
    const std::string shownUrl_;  // the address without credentials
    std::atomic<AVFormatContext*> input_{nullptr};
    std::atomic<bool> ended_{false};
    std::atomic<bool> redirected_{false};
    std::atomic<bool> noted_{false};
    // Written by Saw for the input's own lines, under the route's lock.
    Ending ending_ = Ending::kNone;
    int status_ = 0;
    std::string location_;
    std::int64_t headerBytes_ = 0;  // of the reply header being read
    std::int64_t lineBytes_ = 0;    // of its line being read
    std::int64_t announcedBytes_ = 0;
    // Last: registered once everything it reads is there, gone first.
    ScopedLogWatch watch_{*this};
};

// One avformat_open_input of `url` under `guard`; null on failure, with the
// result in *code.
AVFormatContext* OpenOnce(const std::string& url, const OpenOptions& options, RtspGuard& guard, int* code) {
    AVDictionary* dictionary = nullptr;
    for (const auto& [name, value] : options) av_dict_set(&dictionary, name.c_str(), value.c_str(), 0);
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        av_dict_free(&dictionary);
        *code = AVERROR(ENOMEM);
        return nullptr;
    }
    // Set before the open, so that every connection of the input gets it.
    context->interrupt_callback = guard.Callback();
    guard.Follow(context);
    // The RTSP demuxer, whatever a redirect's address looks like.
    *code = avformat_open_input(&context, url.c_str(), av_find_input_format("rtsp"), &dictionary);
    av_dict_free(&dictionary);
    if (*code == 0 && guard.ending() != Ending::kNone) {
        // Ended after its last read: the input is of no use.
        avformat_close_input(&context);
        *code = kErrorReplyTooLarge;
    }
    // On failure avformat_open_input has freed the context.
    if (*code != 0) guard.Follow(nullptr);
    return *code == 0 ? context : nullptr;
}

AvFormatContextPtr Open(const std::string& url, const OpenOptions& options, const AVIOInterruptCB& interrupt,
                        int* code) {
    if (!LogRouted()) {
        *code = kErrorUnguarded;
        return nullptr;
    }
    const Address home = AddressOf(url);
    const std::string userinfo = UserinfoOf(url);
    const std::string shownUrl = UrlWithoutCredentials(url);
    std::string current = url;
    bool withheld = false;  // the credentials were kept from the current address
    for (int redirects = 0;;) {
        auto guard = std::make_unique<RtspGuard>(interrupt, UrlWithoutCredentials(current));
        if (AVFormatContext* context = OpenOnce(current, options, *guard, code)) {
            context->opaque = static_cast<InputExtras*>(guard.release());
            return AvFormatContextPtr(context);
        }
        const bool stopping = interrupt.callback != nullptr && interrupt.callback(interrupt.opaque) != 0;
        if (guard->ending() == Ending::kRedirect && !stopping) {
            ++redirects;
            const std::string& target = guard->location();
            const std::string from = UrlWithoutCredentials(current);
            const std::string to = UrlWithoutCredentials(target);
            if (redirects > kMaxRedirects) {
                Note(shownUrl + ": redirected more than " + std::to_string(kMaxRedirects) + " times, the last time from " +
                     from + " to " + to + ": a redirect loop; the opening is given up");
                *code = kErrorRedirectLoop;
                return nullptr;
            }
            const Address there = AddressOf(target);
            if (there.scheme != "rtsp" && there.scheme != "rtsps") {
                Note(from + " redirects to " + to + ", which is not an RTSP address: not followed");
                *code = kErrorRedirectNotRtsp;
                return nullptr;
            }
            if (there.SameAs(home)) {
                // The credentials belong here: they go with the request,
                // unless the redirect names its own.
                current = userinfo.empty() || there.userinfo ? target : WithUserinfo(target, userinfo);
                withheld = false;
            } else {
                current = target;
                withheld = !userinfo.empty();
                Note(from + " redirects (" + std::to_string(guard->status()) + ") to " + to +
                     ", another address: followed" +
                     (withheld ? " without the credentials, which are for " + home.HostAndPort() + " only" : ""));
            }
            continue;
        }
        guard->NoteReplyEnding();
        if (guard->ending() == Ending::kRedirect) {
            *code = AVERROR_EXIT;  // stopped while being redirected
        } else if (guard->ending() == Ending::kHeaderTooLong || guard->ending() == Ending::kContentTooLarge) {
            *code = kErrorReplyTooLarge;
        } else if (redirects > 0 && !stopping) {
            Note(UrlWithoutCredentials(current) + " (reached by " + std::to_string(redirects) + " redirect(s) from " +
                 shownUrl + "): " + ErrorText(*code) + (withheld ? "; the credentials were not sent there" : ""));
        }
        return nullptr;
    }
}

}  // namespace

bool IsRtspUrl(const char* url) {
    return av_strncasecmp(url, "rtsp://", 7) == 0 || av_strncasecmp(url, "rtsps://", 8) == 0;
}

AvFormatContextPtr OpenRtspInput(const char* url, const OpenOptions& options, const AVIOInterruptCB& interrupt,
                                 int* result) {
    int code = 0;
    AvFormatContextPtr input = Open(url, options, interrupt, &code);
    if (result != nullptr) *result = code;
    return input;
}

}  // namespace ffmpeg
