// The minisign key and signature parsers and the strict base64 under them. Input: key text, NUL,
// signature text, NUL, package bytes. What the strict decoder accepts is exactly the canonical
// encoding of what it gives back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common.hpp"
#include "cv/core/utf8.hpp"
#include "cv/local_files/base64.hpp"
#include "cv/update/verify.hpp"

namespace ud = cv::update_download;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = cvfuzz::as_text(data, size);
  std::string_view parts[3];
  cvfuzz::split_nul(input, parts, 3);
  const auto fault = ud::check_signature(parts[2], parts[0], parts[1]);
  if (fault) cvfuzz::expect(!fault->text.empty(), "a refusal without a text", input);

  for (const std::string_view text : {parts[0], parts[1]}) {
    const auto strict = ud::base64_decode_strict(text);
    if (strict.ok()) {
      cvfuzz::expect(cv::local_files::base64_encode(strict.value()) == text,
                     "strict base64 accepted a text that is not the canonical encoding", text);
    }
    const auto utf8 = ud::base64_to_string(text);
    if (utf8.ok()) {
      // Only surrounding white space may be dropped before decoding.
      cvfuzz::expect(text.find(cv::local_files::base64_encode(utf8.value())) != std::string_view::npos,
                     "base64_to_string gave bytes the text does not encode", text);
      cvfuzz::expect(cv::valid_utf8(utf8.value()), "base64_to_string gave bytes that are not UTF-8", text);
    } else {
      cvfuzz::expect(!strict.ok() || !cv::valid_utf8(strict.value()), "base64_to_string refused UTF-8 text", text);
    }
  }
  return 0;
}
