#pragma once

// vacq report: one self-contained HTML page about a recording, written into
// its folder as report.html. Everything it shows is inside the file (plots as
// inline SVG, thumbnails as embedded JPEGs), so it opens without a network.

#include <string>

namespace vacq {

inline constexpr const char* kReportFileName = "report.html";

// Writes RUN_DIR/report.html. False with the reason when it cannot.
[[nodiscard]] bool WriteReport(const std::string& runDir, std::string* error);

}  // namespace vacq
