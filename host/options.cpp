/*
 * Turns the argument words of the process into an Options value and builds the help texts. Both
 * rest on one table of commands: its names decide which commands exist, its texts are what the
 * help shows. ParseOptions goes over the words twice. The first pass separates command, arguments
 * and options and stores the global options at once; the second checks each remaining option
 * against the command, which may stand after it, and converts its value. Numbers go through one
 * range-checked parser, and a refusal leaves a sentence in error for the console.
 */
#include "host/options.h"

#include <charconv>
#include <string_view>

namespace vacq {
namespace {

// The longest recording --seconds accepts: 366 days, or 31622400 seconds. The LL suffix makes the
// product 64 bits wide from its first factor.
constexpr std::int64_t kMaxSeconds = 366LL * 24 * 3600;

// One row of the command table. The three texts are literals, so pointers to them stay valid for
// the whole run.
struct CommandText {
    // Compared whole and with its case by FindCommand, so "Record" does not find "record".
    const char* name;
    // May hold a second line. That line brings its own indentation, because the help functions put
    // text in front of the first one only.
    const char* synopsis;
    // Ends without a line break; CommandHelp adds the blank line that separates it from the global
    // options.
    const char* description;
};

// A row added here makes ParseOptions accept the command and GeneralHelp list it, in this order.
// Which options the command takes is decided separately, in the second pass of ParseOptions.
// Limits quoted in the descriptions are plain text: the "1 to 64" of --streams must be changed by
// hand together with kMaxStreams.
constexpr CommandText kCommands[] = {
    {"new", "vacq new CONFIG [--example]",
     "Writes a configuration without systems for the video acquisition driver.\n"
     "  --example   write an example instead: one IP camera system at 127.0.0.1\n"
     "              with one stream connector (TCP port 8554) and one picture channel\n"
     "The driver is not loaded."},
    {"add-ipcamera", "vacq add-ipcamera CONFIG URL [--name NAME] [--motion] [--gop-size N] [--auto-rate]\n"
     "                        [--jpeg-as-sent] [--quality N] [--transport tcp|udp] [--arrival-stamps]",
     "Adds an IP camera system with one stream connector and one channel to CONFIG.\n"
     "URL is rtsp://[user[:password]@]host[:port]/path, tcp://host:port or udp://host:port;\n"
     "user and password may be percent-encoded. A host name is resolved now (IPv4).\n"
     "  --name NAME    name of the system (default \"IP camera\"); connector and channel\n"
     "                 are named after it\n"
     "  --motion       the channel receives groups of pictures instead of single JPEGs\n"
     "  --gop-size N   frames per group of pictures the size estimate assumes (default 32)\n"
     "  --auto-rate    the driver measures the camera's frame rate when it opens the stream\n"
     "  --jpeg-as-sent pictures of a motion-JPEG camera that are complete JPEGs reach the\n"
     "                 host as the camera sent them (its quality, no encoding again)\n"
     "  --quality N    JPEG quality of the pictures the driver encodes, 1 (smallest) to 100\n"
     "                 (best) as in libjpeg (channel parameter pictureQuality); without it\n"
     "                 the driver's fixed, small quality. Not with --motion\n"
     "  --arrival-stamps  pictures are stamped when they arrive instead of when the camera\n"
     "                 took them (channel parameter timeStamps 0 instead of 1)\n"
     "  --transport tcp|udp  how an RTSP camera sends its pictures (default tcp); a server\n"
     "                 that refuses it is asked for the other one. tcp:// and udp:// URLs\n"
     "                 name theirs already\n"
     "A configuration that holds a password is made readable by its owner only. A URL that\n"
     "cannot be used leaves CONFIG unchanged. The driver is not loaded."},
    {"add-extender", "vacq add-extender CONFIG DEVICE-ADDRESS [--streams N] [--name NAME] [--motion]\n"
     "                        [--gop-size N] [--description-port P] [--command-port P]\n"
     "                        [--first-stream-port P] [--arrival-stamps]",
     "Adds a video extender system for the device at DEVICE-ADDRESS (IPv4 address or host\n"
     "name, resolved now) with N stream connectors, each with one channel, to CONFIG. The\n"
     "driver sends the device its description and start request and receives its streams\n"
     "over UDP on consecutive ports.\n"
     "  --streams N              number of video streams, 1 to 64 (default 1)\n"
     "  --name NAME              name of the system (default \"Video extender\"); connectors\n"
     "                           and channels are numbered after it\n"
     "  --motion                 the channels receive groups of pictures\n"
     "  --gop-size N             frames per group of pictures the size estimate assumes\n"
     "  --description-port P     the device's port for its description (default 10000)\n"
     "  --command-port P         the device's port for requests (default 10001)\n"
     "  --first-stream-port P    UDP port of the first stream (default 1234)\n"
     "  --arrival-stamps         pictures are stamped when they arrive instead of when the\n"
     "                           camera took them (timeStamps 0 instead of 1)\n"
     "CONFIG is unchanged when the address cannot be used. The driver is not loaded."},
    {"cameras", "vacq cameras",
     "Lists the local cameras the capture layer offers now (Video4Linux2 devices, or the\n"
     "virtual cameras of --virtual-cameras), with the formats, sizes and frame rates each\n"
     "can deliver. The driver is not loaded and no configuration is needed."},
    {"detect", "vacq detect CONFIG [--arrival-stamps]",
     "Loads the driver, lets it search for cameras and add them to CONFIG (DetectHardware),\n"
     "lists the cameras it added (name, identity, size and frame rate) and shows the\n"
     "configuration it saved. The channels it added stamp pictures with the time the camera\n"
     "took them (timeStamps 1).\n"
     "  --arrival-stamps  stamp them when they arrive instead (timeStamps 0)"},
    {"sync", "vacq sync CONFIG",
     "Lets the driver match the configured cameras with those present (SyncHardware)\n"
     "and shows the configuration it saved."},
    {"reset", "vacq reset CONFIG",
     "Lets the driver load and save CONFIG (ResetHardware) and shows the configuration."},
    {"init", "vacq init CONFIG",
     "Lets the driver initialise every system of CONFIG (InitHardware) and shows the\n"
     "configuration it saved with the status of each node. Ctrl-C while the driver waits\n"
     "for a camera ends vacq at once (status 130) and leaves CONFIG as it was."},
    {"record", "vacq record CONFIG --seconds N --out DIR [--queue-limit BYTES] [--report]\n"
     "                        [--live [ADDRESS:]PORT]",
     "Initialises the hardware of CONFIG, then prepares and starts an acquisition, stops it\n"
     "after N seconds or at Ctrl-C, and finishes it.\n"
     "  --seconds N          length of the recording in whole seconds\n"
     "  --out DIR            output folder; it must be empty or not exist yet\n"
     "  --queue-limit BYTES  data waiting to be written is held up to this size; what\n"
     "                       would exceed it is dropped and counted (default 134217728)\n"
     "  --report             write DIR/report.html at the end (as 'vacq report DIR')\n"
     "  --live [ADDRESS:]PORT  serve the live view while recording (see 'vacq live --help')\n"
     "Each channel gets a folder DIR/<packet id>_<name>/ with numbered pictures (000001.jpg)\n"
     "or groups of pictures (gop_000001.bin), an index.csv with one row per file:\n"
     "packet_id,time_stamp,size,frame_count,file,arrival (the host clock when it came),\n"
     "and at the end a summary.txt of the channel and an events.csv (outages of the\n"
     "camera, re-anchors of its stamps). A progress line is shown every second and a\n"
     "summary at the end: per channel what was written, everything dropped and why,\n"
     "damaged pictures, outages, and every count the driver traced; a line naming every\n"
     "active channel that delivered nothing and why (not available, with the cause the\n"
     "driver's trace names; nothing arrived; not written). A camera that cannot be opened\n"
     "is named with its cause after the initialisation. The trace file defaults to\n"
     "DIR/vacq-trace.log.\n"
     "Ctrl-C while the driver initialises or prepares (waiting for cameras) ends vacq at\n"
     "once, saying what the driver waits for; once recording, it stops the acquisition.\n"
     "Exit status: 0 every active channel wrote at least one picture or group; 1 an entry\n"
     "point failed or a file could not be written; 2 wrong arguments; 3 the recording ran\n"
     "but an active channel wrote nothing, or the configuration has no active channel;\n"
     "130 Ctrl-C before the acquisition started."},
    {"live", "vacq live CONFIG [--live [ADDRESS:]PORT]",
     "Initialises the hardware of CONFIG and runs an acquisition without recording it, until\n"
     "Ctrl-C, while a web page shows every channel live: its latest picture, pictures per\n"
     "second, delivered, damaged, dropped, outages, the time stamp mode, the last re-anchor,\n"
     "the camera's state and the interval between stamps over the last 10 s.\n"
     "  --live [ADDRESS:]PORT  where the page is served (default 127.0.0.1:8080; port 0:\n"
     "                       any free port). Another address than 127.0.0.1 makes the page\n"
     "                       reachable from the network, without a password: vacq says so\n"
     "The console shows the page's address. At most 8 clients watch at once, each with at\n"
     "most 4 streams; more are refused with a line saying why. /stream/ID serves one\n"
     "channel as Motion JPEG for a browser or a player; /figures the figures as JSON."},
    {"report", "vacq report RUN_DIR",
     "Writes RUN_DIR/report.html about a recording of 'vacq record': per channel the pictures\n"
     "or groups delivered against those expected (the camera's own frame rate x seconds),\n"
     "dropped, damaged, not written, outages and the driver's counts; the interval between\n"
     "stamps over the recording (outages shaded) and its histogram; for capture-time stamps\n"
     "their quality (arrival minus stamp, the fitted floor, the re-anchors); bytes per\n"
     "second; thumbnails spread over the recording with their stamps; for groups of\n"
     "pictures their sizes and frames per group. One file that opens without a network.\n"
     "The driver is not loaded."},
    {"export", "vacq export RUN_DIR [--out DIR]",
     "Writes every channel of a recording as a Matroska file DIR/<packet id>_<name>.mkv\n"
     "(default DIR: RUN_DIR/export): groups of pictures as recorded, without decoding;\n"
     "pictures as motion JPEG. Every frame plays at its recorded stamp, relative to the\n"
     "channel's first, so gaps stay gaps. The driver is not loaded."},
};

// Both help functions end their list of options with this text. The options named here are the
// ones ParseOptions handles in its first pass, without asking which command they belong to.
constexpr const char* kGlobalOptions =
    "Options of every command:\n"
    "  --driver PATH          the driver library (default: libVideo.Acquisition.so beside vacq)\n"
    "  --trace FILE           trace file of the host library (default: none; record\n"
    "                         writes DIR/vacq-trace.log)\n"
    "  --data-size-limit N    the host grants no channel more than N bytes\n"
    "  --virtual-cameras FILE local cameras simulated from a JSON file (default: the file\n"
    "                         named by VACQ_VIRTUAL_CAMERAS; none: the machine's\n"
    "                         Video4Linux2 cameras)\n"
    "  --help                 this text\n";

// Returns a pointer into the static table, or null for a name that is not in it. ParseOptions uses
// the null to refuse a command, CommandHelp to return an empty text.
const CommandText* FindCommand(std::string_view name) {
    for (const CommandText& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

// Reads a decimal number that must fill the whole text and lie from low to high, both included. On
// failure value is left as it was, so the caller can report the error without a half-read number.
// An empty text, a leading blank or a plus sign is refused, because std::from_chars accepts none
// of them.
bool ParseWhole(std::string_view text, std::int64_t low, std::int64_t high, std::int64_t* value) {
    std::int64_t parsed = 0;
    // from_chars stops at the first character that is no digit and still reports success: for
    // "30s" it yields 30 with end at the "s". Comparing end with the end of the text is what
    // refuses such a value. A number beyond 64 bits comes back as an error code.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

}  // namespace

// argc must be at least 1, since the words are taken from argv + 1 up to argv + argc. After a
// failure options may already hold values from earlier words, so the caller should use error and
// not options. An option that was not given leaves its optional empty or its flag false; whether a
// command can do without it is not decided here.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
    std::vector<std::string> words(argv + 1, argv + argc);
    // Options that belong to one command only, checked once the command is known.
    std::vector<std::pair<std::string, std::string>> commandOptions;

    // The loop runs by index because an option may take the following word as its value and then
    // has to step over it.
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        // Parsing goes on after --help, so the command is still found when it comes later, and a
        // mistake in a later word is still reported. A --help that stands where an option expects
        // its value is taken as that value and does not get here.
        if (word == "--help" || word == "-h") {
            options->help = true;
            continue;
        }
        // rfind with position 0 tests for a prefix. Words without the leading "--" are the command
        // or its arguments, apart from the short forms refused below.
        if (word.rfind("--", 0) != 0 || word == "--") {
            // A lone "-" has size 1 and passes as an ordinary word, while "-x" and a bare "--" are
            // refused as unknown options.
            if (word == "--" || (word.size() > 1 && word[0] == '-')) {
                *error = "unknown option " + word;
                return false;
            }
            // The first plain word is the command and the later ones are its arguments, wherever
            // options stand between them: "--trace t.log init a.cfg" gives the command init with
            // the argument a.cfg.
            if (options->command.empty()) options->command = word;
            else options->arguments.push_back(word);
            continue;
        }
        std::string value;
        // Kept apart from value so that "--name=" can be told from "--name". The first has an
        // empty value, which is checked later; the second takes the next word.
        bool hasValue = false;
        // The word is split at its first equals sign, so a value may contain more of them:
        // "--out=a=b" becomes --out with the value "a=b".
        if (const std::size_t equals = word.find('='); equals != std::string::npos) {
            value = word.substr(equals + 1);
            word = word.substr(0, equals);
            hasValue = true;
        }
        // The options without a value. They are collected with an empty text, and their presence
        // alone sets a flag in the second pass.
        if (word == "--example" || word == "--motion" || word == "--auto-rate" || word == "--jpeg-as-sent" ||
            word == "--report" || word == "--arrival-stamps") {
            // A value is refused rather than ignored; otherwise "--motion=no" would switch motion
            // on.
            if (hasValue) {
                *error = word + " takes no value";
                return false;
            }
            commandOptions.emplace_back(word, "");
            continue;
        }
        // An option with a value has to be listed here as well as in one of the chains that store
        // it. A name missing from this list is reported as unknown before its value is looked at.
        const bool takesValue = word == "--driver" || word == "--trace" || word == "--virtual-cameras" ||
                                word == "--data-size-limit" || word == "--seconds" ||
                                word == "--out" || word == "--queue-limit" ||
                                word == "--name" || word == "--gop-size" || word == "--streams" ||
                                word == "--description-port" || word == "--command-port" ||
                                word == "--first-stream-port" || word == "--transport" || word == "--quality" ||
                                word == "--live";
        if (!takesValue) {
            *error = "unknown option " + word;
            return false;
        }
        if (!hasValue) {
            // The option is the last word, so there is nothing to take as its value.
            if (i + 1 >= words.size()) {
                *error = word + " needs a value";
                return false;
            }
            // The next word is taken whatever it looks like, and the step of i keeps the loop from
            // reading it a second time. "--seconds --report" therefore takes "--report" as the
            // number of seconds, which ParseWhole refuses in the second pass.
            value = words[++i];
        }
        // Global options are stored right away, since they fit each command. When one is repeated,
        // the last value replaces the earlier ones.
        if (word == "--driver") {
            options->driverPath = value;
        } else if (word == "--trace") {
            // The library text separates its settings with ';'.
            if (value.empty() || value.find(';') != std::string::npos) {
                *error = "--trace needs a file name without ';'";
                return false;
            }
            options->tracePath = value;
        } else if (word == "--virtual-cameras") {
            if (value.empty()) {
                *error = "--virtual-cameras needs a file name";
                return false;
            }
            options->virtualCamerasPath = value;
        } else if (word == "--data-size-limit") {
            std::int64_t limit = 0;
            // 0 is a valid limit here and differs from an absent option, which leaves
            // dataSizeLimit empty. The upper bound is the largest signed 32-bit number.
            if (!ParseWhole(value, 0, INT32_MAX, &limit)) {
                *error = "--data-size-limit needs a whole number from 0 to 2147483647";
                return false;
            }
            options->dataSizeLimit = limit;
        } else {
            // Kept in the order given, so a repeated command option also ends with its last value.
            commandOptions.emplace_back(word, value);
        }
    }

    // Without a command there is nothing to check the collected options against. The caller gets
    // success and sees the empty command.
    if (options->command.empty()) return true;
    // Checked before the options, so that a mistyped command is named itself and not one of its
    // options.
    if (FindCommand(options->command) == nullptr) {
        *error = "unknown command \"" + options->command + "\"";
        return false;
    }
    // From here the command is known. Each collected option is first sorted into a group, then
    // checked against the commands of that group, then converted and stored.
    for (const auto& [name, value] : commandOptions) {
        // --out belongs to two commands. With export it falls under forExport; with any other
        // command it counts as an option of record, so "init --out d" is refused with a text that
        // names record and export.
        const bool forRecord = name == "--seconds" || name == "--queue-limit" || name == "--report" ||
                               (name == "--out" && options->command != "export");
        const bool forExport = name == "--out" && options->command == "export";
        const bool forLive = name == "--live";
        const bool forAdd = name == "--name" || name == "--motion" || name == "--gop-size";
        const bool forStamps = name == "--arrival-stamps";
        const bool forIpCamera =
            name == "--auto-rate" || name == "--jpeg-as-sent" || name == "--transport" || name == "--quality";
        const bool forExtender = name == "--streams" || name == "--description-port" ||
                                 name == "--command-port" || name == "--first-stream-port";
        // The last branch has no group of its own: it is meant for --example, and a new option
        // left out of the groups above would end up there as an option of new.
        const bool allowed = forExport     ? true
                             : forLive     ? options->command == "record" || options->command == "live"
                             : forStamps   ? options->command == "add-ipcamera" ||
                                                 options->command == "add-extender" ||
                                                 options->command == "detect"
                             : forRecord   ? options->command == "record"
                             : forAdd      ? options->command == "add-ipcamera" || options->command == "add-extender"
                             : forIpCamera ? options->command == "add-ipcamera"
                             : forExtender ? options->command == "add-extender"
                                           : options->command == "new";
        if (!allowed) {
            // Follows the same order of groups as allowed, so that the message names the commands
            // the check was made for. "vacq init a.cfg --seconds 5" yields "--seconds is an option
            // of record, not of init".
            const char* owner = forLive       ? "record and live"
                                : forStamps   ? "add-ipcamera, add-extender and detect"
                                : forRecord   ? (name == "--out" ? "record and export" : "record")
                                : forAdd      ? "add-ipcamera and add-extender"
                                : forIpCamera ? "add-ipcamera"
                                : forExtender ? "add-extender"
                                              : "new";
            *error = name + " is an option of " + owner + ", not of " + options->command;
            return false;
        }
        // The chain has no final else. An option that passed the checks above but has no branch
        // here would be accepted without any effect, so a new one needs its branch.
        if (name == "--example") {
            options->example = true;
        } else if (name == "--report") {
            options->report = true;
        } else if (name == "--motion") {
            options->motion = true;
        } else if (name == "--auto-rate") {
            options->autoRate = true;
        } else if (name == "--jpeg-as-sent") {
            options->jpegAsSent = true;
        } else if (name == "--arrival-stamps") {
            options->arrivalStamps = true;
        } else if (name == "--name") {
            if (value.empty()) {
                *error = "--name needs a name";
                return false;
            }
            options->name = value;
        } else if (name == "--transport") {
            if (value != "tcp" && value != "udp") {
                *error = "--transport needs tcp or udp";
                return false;
            }
            // Only tcp and udp get this far, so the other case can only be udp.
            options->transport = static_cast<std::uint16_t>(value == "tcp" ? 0 : 1);
        } else if (name == "--quality") {
            std::int64_t quality = 0;
            if (!ParseWhole(value, 1, 100, &quality)) {
                *error = "--quality needs a whole number from 1 to 100";
                return false;
            }
            options->quality = quality;
        } else if (name == "--gop-size") {
            std::int64_t gop = 0;
            // The bound is the largest unsigned 32-bit number. The parser works in 64 bits, so
            // 4294967295 keeps its value instead of turning negative.
            if (!ParseWhole(value, 0, UINT32_MAX, &gop)) {
                *error = "--gop-size needs a whole number from 0 to 4294967295";
                return false;
            }
            options->gopSize = gop;
        } else if (name == "--streams") {
            std::int64_t streams = 0;
            if (!ParseWhole(value, 1, kMaxStreams, &streams)) {
                *error = "--streams needs a whole number from 1 to " + std::to_string(kMaxStreams);
                return false;
            }
            options->streams = streams;
        } else if (name == "--description-port" || name == "--command-port" || name == "--first-stream-port") {
            // One check serves the three ports. The conditional expression below picks the member
            // that receives the number, which works because all three have the same type.
            std::int64_t port = 0;
            if (!ParseWhole(value, 1, 65535, &port)) {
                *error = name + " needs a port number from 1 to 65535";
                return false;
            }
            (name == "--description-port" ? options->descriptionPort
             : name == "--command-port"   ? options->commandPort
                                          : options->firstStreamPort) = port;
        } else if (name == "--seconds") {
            std::int64_t seconds = 0;
            // 0 seconds is accepted. The message takes its upper bound from the same constant as
            // the check, so the two cannot drift apart.
            if (!ParseWhole(value, 0, kMaxSeconds, &seconds)) {
                *error = "--seconds needs a whole number of seconds from 0 to " +
                         std::to_string(kMaxSeconds);
                return false;
            }
            options->seconds = seconds;
        } else if (name == "--out") {
            if (value.empty()) {
                *error = "--out needs a folder";
                return false;
            }
            // Only an empty name is refused here; whether the folder can be used is a question for
            // the command.
            options->outDir = value;
        } else if (name == "--live") {
            // The address is parsed into a local first, so options->live stays empty when the text
            // is refused.
            LiveAddress address;
            std::string addressError;
            if (!ParseLiveAddress(value, &address, &addressError)) {
                *error = "--live: " + addressError;
                return false;
            }
            options->live = address;
        } else if (name == "--queue-limit") {
            std::int64_t limit = 0;
            // 0 is refused, because a limit of 0 bytes would let no picture into the recorder's
            // queue.
            if (!ParseWhole(value, 1, INT64_MAX, &limit)) {
                *error = "--queue-limit needs a positive whole number of bytes";
                return false;
            }
            options->queueLimitBytes = limit;
        }
    }
    return true;
}

std::string GeneralHelp() {
    std::string text =
        "vacq: host program for the video acquisition driver.\n"
        "It loads the driver, registers its callbacks and calls its entry points.\n\n"
        "Usage:\n";
    // The two blanks indent the first line of a synopsis only; a continuation line is printed as
    // it stands in the table.
    for (const CommandText& command : kCommands) text += std::string("  ") + command.synopsis + "\n";
    text += "\n";
    text += kGlobalOptions;
    text += "\n'vacq COMMAND --help' describes a command. Exit status: 0 success, 1 failure,\n"
            "2 wrong arguments, 3 (record) a channel delivered nothing, 130 Ctrl-C while the\n"
            "driver waited.\n";
    return text;
}

std::string CommandHelp(const std::string& name) {
    const CommandText* command = FindCommand(name);
    // The empty text tells the caller that no such command exists, since the help of a known
    // command has at least its usage line.
    if (command == nullptr) return std::string();
    return std::string("Usage: ") + command->synopsis + "\n\n" + command->description + "\n\n" +
           kGlobalOptions;
}

}  // namespace vacq
