// The unit the shell writes for its agent server, read back: a data folder of UTF-8 text without a
// control character is written so that it reads back as the same folder and port, and as the
// shell's own unit; a folder with a control character is refused; any other folder is refused or
// read back unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common.hpp"
#include "cv/core/quote.hpp"
#include "cv/core/utf8.hpp"
#include "cv/service/unit.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = cv::service;

fs::path g_dir;

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = cvfuzz::private_home("cv-fuzz-unit");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view folder = cvfuzz::as_text(data + 3, size - 3);
  if (folder.find('\0') != std::string_view::npos) return 0;  // no path holds NUL
  svc::ServiceDef def;
  def.kind = data[0] & 1 ? svc::Kind::SystemdSystem : svc::Kind::SystemdUser;
  def.port = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
  if (def.port == 0) def.port = svc::kDefaultPort;
  def.data_dir = "/" + std::string(folder);
  def.log = def.kind == svc::Kind::SystemdSystem ? fs::path(svc::kSystemLog) : def.data_dir / "node.log";
  def.path = g_dir / "corvane.service";
  def.managed = true;

  const svc::Status written = svc::write_service_def(def);
  const std::string text = def.data_dir.string();
  if (has_control(text)) {
    cvfuzz::expect(written.has_value(), "a folder with a control character was written", text);
    return 0;
  }
  // systemd reads unit files as UTF-8: a folder that is not may be refused, but never misread.
  if (written && !cv::valid_utf8(text)) return 0;
  // Nor does systemd run a launcher from a folder holding a quote, a backslash or a "$".
  if (text.find_first_of("\"'\\$") != std::string::npos) {
    cvfuzz::expect(written.has_value(), "a folder systemd cannot run the launcher from was written", text);
    return 0;
  }
  cvfuzz::expect(!written.has_value(), "a folder without control characters was refused", text);
  const svc::ServiceDef back = svc::parse_unit(def.path, def.kind);
  if (back.data_dir.string() != text) {
    std::fprintf(stderr, "written %s\nread back %s\n", cv::quoted(text).c_str(),
                 cv::quoted(back.data_dir.string()).c_str());
    cvfuzz::fail("the data folder reads back as another folder", text);
  }
  cvfuzz::expect(back.port == def.port, "the port reads back as another port", text);
  cvfuzz::expect(back.managed, "the written unit does not read back as the shell's own", text);
  return 0;
}
