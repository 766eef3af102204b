// The listener table reader, which decides whose listener on 127.0.0.1 may get a key. Input: flags
// byte (bit 0: the IPv6 table), the port asked for (2 bytes), then sockets of fixed size: address
// kind, address (4 or 16 bytes), port (2), state (1), uid (4). The sockets are printed as the kernel
// prints /proc/net/tcp and /proc/net/tcp6; the reader must name exactly the uids of the sockets in
// LISTEN state on that port whose address a connection to 127.0.0.1 reaches, in table order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common.hpp"
#include "cv/service/probe.hpp"

namespace {

struct Socket {
  unsigned char addr[16] = {};  // network byte order
  std::uint16_t port = 0;
  std::uint8_t state = 0;
  std::uint32_t uid = 0;
};

std::uint32_t host_word(const unsigned char* bytes) {
  std::uint32_t w;
  std::memcpy(&w, bytes, 4);  // the kernel prints each address word as the host reads it
  return w;
}

std::string line_of(std::size_t n, const Socket& s, bool v6) {
  char local[64], line[256];
  if (v6) {
    std::snprintf(local, sizeof local, "%08X%08X%08X%08X:%04X", host_word(s.addr), host_word(s.addr + 4),
                  host_word(s.addr + 8), host_word(s.addr + 12), s.port);
    std::snprintf(line, sizeof line,
                  "%4zu: %s 00000000000000000000000000000000:0000 %02X 00000000:00000000 00:00000000 00000000 %5u "
                  "%8d %lu 1 0000000000000000 100 0 0 10 0",
                  n, local, s.state, s.uid, 0, 4000000ul + n);
  } else {
    std::snprintf(local, sizeof local, "%08X:%04X", host_word(s.addr), s.port);
    std::snprintf(line, sizeof line,
                  "%4zu: %s 00000000:0000 %02X 00000000:00000000 00:00000000 00000000 %5u %8d %lu 1 "
                  "0000000000000000 100 0 0 10 0",
                  n, local, s.state, s.uid, 0, 4000000ul + n);
  }
  return line;
}

bool reaches_loopback(const Socket& s, bool v6) {
  static const unsigned char loop4[4] = {127, 0, 0, 1}, any[16] = {};
  static const unsigned char mapped_loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  static const unsigned char mapped_any[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  if (!v6) return std::memcmp(s.addr, loop4, 4) == 0 || std::memcmp(s.addr, any, 4) == 0;
  return std::memcmp(s.addr, any, 16) == 0 || std::memcmp(s.addr, mapped_loop, 16) == 0 ||
         std::memcmp(s.addr, mapped_any, 16) == 0;
}

// The address kinds that matter most, so the fuzzer meets them without guessing 16 bytes.
void set_address(Socket& s, std::uint8_t kind, const std::uint8_t* raw, bool v6) {
  static const unsigned char v4[][4] = {{127, 0, 0, 1}, {0, 0, 0, 0}, {127, 0, 0, 2}, {1, 0, 0, 127}};
  static const unsigned char v6s[][16] = {{},
                                          {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1},
                                          {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0},
                                          {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                          {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}};
  const std::size_t width = v6 ? 16 : 4;
  const std::size_t known = v6 ? std::size(v6s) : std::size(v4);
  if (kind % 8 < known) {
    std::memcpy(s.addr, v6 ? v6s[kind % 8] : v4[kind % 8], width);
  } else {
    std::memcpy(s.addr, raw, width);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view input = cvfuzz::as_text(data, size);
  const bool v6 = data[0] & 1;
  const std::uint16_t asked = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
  const std::size_t record = 1 + (v6 ? 16 : 4) + 2 + 1 + 4;

  std::string table = v6 ? "  sl  local_address                         remote_address                        st tx_queue "
                           "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                         : "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                           "inode\n";
  std::vector<std::uint32_t> expected;
  std::size_t n = 0;
  for (std::size_t at = 3; at + record <= size; at += record, ++n) {
    const std::uint8_t* r = data + at;
    Socket s;
    set_address(s, r[0], r + 1, v6);
    const std::uint8_t* rest = r + 1 + (v6 ? 16 : 4);
    // The top bit of the kind puts the socket on the port asked for.
    s.port = r[0] & 0x80 ? asked : static_cast<std::uint16_t>(rest[0] << 8 | rest[1]);
    s.state = rest[2] & 0x40 ? 0x0A : rest[2] & 0x0F;
    std::memcpy(&s.uid, rest + 3, 4);
    table += line_of(n, s, v6) + "\n";
    if (s.state == 0x0A && s.port == asked && reaches_loopback(s, v6)) expected.push_back(s.uid);
  }
  const std::vector<std::uint32_t> got = cv::service::probe_detail::listener_uids(table, asked, v6);
  if (got != expected) {
    std::fprintf(stderr, "table:\n%s\nexpected %zu uids, read %zu\n", table.c_str(), expected.size(), got.size());
    cvfuzz::fail("the reader's listeners are not the table's", input);
  }
  return 0;
}
