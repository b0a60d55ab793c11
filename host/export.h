#pragma once

// vacq export: every channel of a recording as a Matroska file that common
// players open. Groups of pictures are remuxed as they were recorded (no
// decoding, no encoding); picture channels become motion JPEG. Every frame
// keeps its recorded stamp, taken relative to the channel's first, so that
// the video plays at the time the camera took it and gaps stay gaps.

#include <string>
#include <vector>

namespace vacq {

// Writes OUT_DIR/<packet id>_<name>.mkv for every channel of RUN_DIR that
// recorded something, and says so in written (one line per file). False
// with the reason when a file cannot be written.
[[nodiscard]] bool ExportRun(const std::string& runDir, const std::string& outDir,
                             std::vector<std::string>* written, std::string* error);

}  // namespace vacq
