#pragma once
// The release manifest's body as it arrives, decoded here as HTTP decodes it: the codings of the
// response's Content-Encoding lines undone last first, a gzip body of several members read as one
// text, deflate with or without its zlib wrapper. A coded body cut before its end is told apart
// from a manifest that is not JSON (libcurl's own decoding passes a cut stream as a whole one).
#include <zlib.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cv/update/http.hpp"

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
  // One coding being undone; its output goes to the next stage, the last one's to the text.
  struct Stage {
    std::string name;  // as the header gave it
    bool gzip = false;
    std::unique_ptr<z_stream> z;  // made once the first bytes tell deflate's form
    std::string head;             // deflate's first bytes, until there are two to tell its form
    bool ended = false;           // at the end of a stream (of a member, for gzip)
    std::size_t produced = 0;
  };

  std::string list_fault() const;
  bool start();
  bool feed(std::size_t stage, const char* data, std::size_t size);
  bool inflate_into(std::size_t stage, const char* data, std::size_t size);
  bool open_stream(Stage& s, bool raw);
  bool append(const char* data, std::size_t size);
  void clear_stages();

  std::size_t cap_;
  std::string text_;
  update_download::ResponseCodings codings_;
  std::vector<Stage> stages_;  // in decoding order: the last coding listed first
  bool started_ = false;
  std::string fault_;  // set once the body cannot be read
  bool too_large_ = false;
};

}  // namespace cv::updater
