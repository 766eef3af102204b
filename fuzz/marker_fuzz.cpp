// The pending-update marker "pending-update.json". Input: flags byte, then (bit 0 clear) a marker
// file's text, or (bit 0 set) a marker's fields: version, NUL, executable, NUL, 8 bytes of time. A
// text the reader takes is a marker that, written again, reads back the same; a marker the shell
// writes reads back as written.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common.hpp"
#include "cv/core/utf8.hpp"
#include "cv/update/marker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input = cvfuzz::as_text(data + 1, size - 1);
  if (!(data[0] & 1)) {
    const auto marker = cv::parse_marker(input);
    if (!marker) return 0;
    if (!cv::valid_utf8(marker->version) || !cv::valid_utf8(marker->exe)) return 0;
    cvfuzz::expect(cv::parse_marker(cv::marker_file_text(*marker)) == marker, "a marker read does not write back",
                   input);
    return 0;
  }
  std::string_view parts[3];
  cvfuzz::split_nul(input, parts, 3);
  if (parts[2].size() < 8) return 0;
  cv::PendingUpdateMarker marker{std::string(parts[0]), std::string(parts[1]), 0};
  std::memcpy(&marker.at, parts[2].data(), 8);
  // The shell writes the running executable's path and a version it checked; both are UTF-8.
  if (!cv::valid_utf8(marker.version) || !cv::valid_utf8(marker.exe)) return 0;
  const std::string text = cv::marker_file_text(marker);
  cvfuzz::expect(cv::valid_utf8(text), "a marker written as text that is not UTF-8", input);
  cvfuzz::expect(cv::parse_marker(text) == marker, "a marker written does not read back", input);
  return 0;
}
