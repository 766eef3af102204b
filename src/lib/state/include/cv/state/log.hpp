#pragma once
#include <filesystem>
#include <string_view>

namespace cv {

// The shell log: "[corvane] <message>" on standard error and "[<unix seconds>] <message>" appended
// to <state dir>/logs/desktop.log. Never fails.
void log_line(std::string_view message);

std::filesystem::path log_file_path();

}  // namespace cv
