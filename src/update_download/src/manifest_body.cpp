#include "manifest_body.hpp"

#include <algorithm>

namespace cv::updater {
namespace {

// More codings than any server applies to a file it was asked for in "gzip, deflate"; each one
// costs a decoder, so a long list is refused before any is made.
constexpr std::size_t kMaxCodings = 4;

// The two bytes of a zlib header: deflate method, a window zlib can take, and the check bits.
bool zlib_header(unsigned char cmf, unsigned char flg) {
  return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

}  // namespace

ManifestBody::~ManifestBody() { clear_stages(); }

void ManifestBody::clear_stages() {
  for (auto& s : stages_) {
    if (s.z) inflateEnd(s.z.get());
  }
  stages_.clear();
  started_ = false;
}

void ManifestBody::header(std::string_view line) {
  // A new response (a redirect's target): only its own codings count.
  if (line.substr(0, 5) == "HTTP/") clear_stages();
  codings_.take(line);
}

bool ManifestBody::append(const char* data, std::size_t size) {
  if (size > cap_ - text_.size()) {
    too_large_ = true;
    return false;
  }
  text_.append(data, size);
  return true;
}

// Why the response's codings cannot be undone, before any byte is looked at.
std::string ManifestBody::list_fault() const {
  // A transfer coding left in place (libcurl undoes chunked only) would reach the text as is.
  if (!codings_.transfer().empty()) {
    return "更新清单使用了未请求的传输编码 " + update_download::join_codings(codings_.transfer());
  }
  const auto& list = codings_.content();
  if (list.size() > kMaxCodings) return "更新清单使用了未请求的内容编码 " + update_download::join_codings(list);
  for (const auto& name : list) {
    if (name != "gzip" && name != "x-gzip" && name != "deflate") return "更新清单使用了未请求的内容编码 " + name;
  }
  return {};
}

// Sets up the decoders once the first body bytes come, when the headers are all known.
bool ManifestBody::start() {
  started_ = true;
  fault_ = list_fault();
  if (!fault_.empty()) return false;
  const auto& list = codings_.content();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    Stage s;
    s.name = *it;
    s.gzip = *it != "deflate";
    stages_.push_back(std::move(s));
  }
  for (auto& s : stages_) {
    if (s.gzip && !open_stream(s, false)) return false;
  }
  return true;
}

bool ManifestBody::open_stream(Stage& s, bool raw) {
  s.z = std::make_unique<z_stream>();
  if (inflateInit2(s.z.get(), s.gzip ? 15 + 16 : raw ? -15 : 15) != Z_OK) {
    s.z.reset();
    fault_ = "更新清单的 " + s.name + " 压缩数据无效";
    return false;
  }
  return true;
}

bool ManifestBody::add(const char* data, std::size_t size) {
  if (!fault_.empty() || too_large_) return false;
  if (!started_ && !start()) return false;
  return feed(0, data, size);
}

bool ManifestBody::feed(std::size_t stage, const char* data, std::size_t size) {
  if (stage == stages_.size()) return append(data, size);
  Stage& s = stages_[stage];
  if (s.gzip || s.z) return inflate_into(stage, data, size);
  // Deflate comes with the zlib wrapper or without it (raw), as servers differ; its first two
  // bytes tell which.
  const std::size_t take = std::min(size, 2 - s.head.size());
  s.head.append(data, take);
  if (s.head.size() < 2) return true;
  const auto* h = reinterpret_cast<const unsigned char*>(s.head.data());
  if (!open_stream(s, !zlib_header(h[0], h[1]))) return false;
  const std::string head = std::move(s.head);
  return inflate_into(stage, head.data(), head.size()) && inflate_into(stage, data + take, size - take);
}

bool ManifestBody::inflate_into(std::size_t stage, const char* data, std::size_t size) {
  Stage& s = stages_[stage];
  z_stream& z = *s.z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(size);
  char out[16 * 1024];
  while (z.avail_in > 0) {
    if (s.ended) {
      // Bytes after a gzip member are the next member; after a deflate stream, nothing may follow.
      if (!s.gzip || inflateReset(&z) != Z_OK) {
        fault_ = "更新清单的 " + s.name + " 压缩数据无效";
        return false;
      }
      s.ended = false;
    }
    // Decoded piece by piece, so a small body that expands without end stops at the cap.
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      fault_ = "更新清单的 " + s.name + " 压缩数据无效";
      return false;
    }
    const std::size_t n = sizeof out - z.avail_out;
    s.produced += n;
    if (s.produced > cap_) {
      too_large_ = true;
      return false;
    }
    s.ended = rc == Z_STREAM_END;
    // The next stage copies or decodes all of `out` before this one refills it.
    if (n > 0 && !feed(stage + 1, out, n)) return false;
    if (rc == Z_BUF_ERROR) break;
  }
  return true;
}

std::string ManifestBody::coding_fault() const {
  if (!fault_.empty()) return fault_;
  if (!started_) {
    // No body byte came: an empty coded body is cut before its end as well.
    if (auto fault = list_fault(); !fault.empty()) return fault;
    if (!codings_.content().empty()) return "更新清单的 " + codings_.content().back() + " 压缩数据在结尾前中断";
    return {};
  }
  for (const auto& s : stages_) {
    if (!s.ended) return "更新清单的 " + s.name + " 压缩数据在结尾前中断";
  }
  return {};
}

}  // namespace cv::updater
