#pragma once
// The release manifest's body as it arrives: decoded here from the gzip or deflate coding a server
// may keep it in, so that a coded body cut before its end is told apart from a manifest that is
// not JSON (libcurl's own decoding passes a cut stream as a whole one).
#include <zlib.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace cv::updater {

// The codings offered in Accept-Encoding, all decoded below.
inline constexpr const char* kManifestCodings = "gzip, deflate";

class ManifestBody {
 public:
  explicit ManifestBody(std::size_t cap) : cap_(cap) {}
  ~ManifestBody();
  ManifestBody(const ManifestBody&) = delete;
  ManifestBody& operator=(const ManifestBody&) = delete;

  // One header line of a response; a status line starts the next response (a redirect's).
  void header(std::string_view line);
  // Body bytes as they come; false stops the transfer (past the cap, or not decodable).
  bool add(const char* data, std::size_t size);
  // After the transfer: the text, or why there is none.
  bool too_large() const { return too_large_; }
  // Empty when the body is whole; else what is wrong with its coding.
  std::string coding_fault() const;
  const std::string& text() const { return text_; }

 private:
  bool append(const char* data, std::size_t size);

  std::size_t cap_;
  std::string text_;
  std::string coding_;  // the response's Content-Encoding, lower case; empty for none
  std::unique_ptr<z_stream> stream_;
  bool ended_ = false;   // the coded stream reached its end
  bool broken_ = false;  // the coded bytes are not that coding
  bool too_large_ = false;
};

}  // namespace cv::updater
