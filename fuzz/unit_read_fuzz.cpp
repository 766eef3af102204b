// The unit reader on any unit text (a unit written by hand, by another tool or by the shell). Input:
// flags byte (bit 0: a system unit), then the unit's text. Whatever the reader takes from it, the
// shell's own unit for that reading, once written, reads back as written: the same data folder, log,
// port, and as the shell's own.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common.hpp"
#include "cv/core/quote.hpp"
#include "cv/core/utf8.hpp"
#include "cv/service/unit.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = cv::service;

fs::path g_dir;

bool writable(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return cv::valid_utf8(s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = cvfuzz::private_home("cv-fuzz-unit-read");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text = cvfuzz::as_text(data + 1, size - 1);
  const svc::Kind kind = data[0] & 1 ? svc::Kind::SystemdSystem : svc::Kind::SystemdUser;
  const fs::path path = g_dir / "corvane.service";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  svc::ServiceDef read = svc::parse_unit(path, kind);
  cvfuzz::expect(read.kind == kind && read.path == path, "the reading names another unit", text);

  const std::string data_dir = read.data_dir.string(), log = read.log.string();
  // A folder no unit line can carry, or no launcher can run from, is refused by the writer; nothing
  // to read back then.
  if (!writable(data_dir) || !writable(log) || data_dir.find_first_of("\"'\\$") != std::string::npos) return 0;
  read.managed = true;
  const svc::Status written = svc::write_service_def(read);
  if (written) {
    std::fprintf(stderr, "%s\n", written->c_str());
    cvfuzz::fail("the writer refused a reading made of unit text", text);
  }
  const svc::ServiceDef back = svc::parse_unit(path, kind);
  if (back.data_dir != read.data_dir || back.log != read.log) {
    std::fprintf(stderr, "written %s, %s\nread back %s, %s\n", cv::quoted(data_dir).c_str(), cv::quoted(log).c_str(),
                 cv::quoted(back.data_dir.string()).c_str(), cv::quoted(back.log.string()).c_str());
    cvfuzz::fail("the shell's own unit reads back as other folders", text);
  }
  cvfuzz::expect(back.port == read.port, "the shell's own unit reads back as another port", text);
  cvfuzz::expect(back.managed, "the shell's own unit does not read back as the shell's own", text);
  return 0;
}
