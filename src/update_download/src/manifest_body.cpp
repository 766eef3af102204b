#include "manifest_body.hpp"

#include <cctype>

namespace cv::updater {

ManifestBody::~ManifestBody() {
  if (stream_) inflateEnd(stream_.get());
}

void ManifestBody::header(std::string_view line) {
  if (line.substr(0, 5) == "HTTP/") {
    coding_.clear();
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name != "content-encoding") return;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  coding_.assign(value);
  for (auto& c : coding_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (coding_ == "identity") coding_.clear();
}

bool ManifestBody::append(const char* data, std::size_t size) {
  if (size > cap_ - text_.size()) {
    too_large_ = true;
    return false;
  }
  text_.append(data, size);
  return true;
}

bool ManifestBody::add(const char* data, std::size_t size) {
  if (coding_.empty()) return append(data, size);
  const bool gzip = coding_ == "gzip" || coding_ == "x-gzip";
  if (!gzip && coding_ != "deflate") {
    broken_ = true;  // a coding that was not offered
    return false;
  }
  if (!stream_) {
    stream_ = std::make_unique<z_stream>();
    if (inflateInit2(stream_.get(), gzip ? 15 + 16 : 15) != Z_OK) {
      stream_.reset();
      broken_ = true;
      return false;
    }
  }
  if (ended_) return true;  // bytes after the coded stream's end are not the manifest's
  z_stream& z = *stream_;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(size);
  char out[64 * 1024];
  // Decoded piece by piece, so a small body that expands without end stops at the cap.
  while (z.avail_in > 0 && !ended_) {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      broken_ = true;
      return false;
    }
    if (!append(out, sizeof out - z.avail_out)) return false;
    ended_ = rc == Z_STREAM_END;
    if (rc == Z_BUF_ERROR) break;
  }
  return true;
}

std::string ManifestBody::coding_fault() const {
  if (coding_.empty()) return {};
  if (broken_ && coding_ != "gzip" && coding_ != "x-gzip" && coding_ != "deflate")
    return "更新清单使用了未请求的内容编码 " + coding_;
  if (broken_) return "更新清单的 " + coding_ + " 压缩数据无效";
  if (!ended_) return "更新清单的 " + coding_ + " 压缩数据在结尾前中断";
  return {};
}

}  // namespace cv::updater
