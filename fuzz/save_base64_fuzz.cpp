// The lenient base64 of "save_download_file": any text decodes or fails with the one error text;
// what the page's encoder could have sent decodes back to the bytes. The page's own encoder and
// decoder are compared with ours by differential.py.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "common.hpp"
#include "cv/local_files/base64.hpp"

namespace lf = cv::local_files;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = cvfuzz::as_text(data, size);
  const auto decoded = lf::base64_decode(text);
  if (lf::failed(decoded)) {
    cvfuzz::expect(std::get<lf::Failure>(decoded).text.rfind("非法的 base64 字符：", 0) == 0, "an error other than the bad character", text);
  } else {
    cvfuzz::expect(std::get<std::string>(decoded).size() <= text.size() * 3 / 4 + 3, "more bytes than the text can hold", text);
  }
  // The input as file bytes: the page's form of it, also broken into lines, reads back unchanged.
  const std::string encoded = lf::base64_encode(text);
  const auto back = lf::base64_decode(encoded);
  cvfuzz::expect(!lf::failed(back) && std::get<std::string>(back) == text, "an encoded file does not decode back", text);
  std::string wrapped;
  for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
  const auto back2 = lf::base64_decode(wrapped);
  cvfuzz::expect(!lf::failed(back2) && std::get<std::string>(back2) == text, "an encoded file in lines does not decode back", text);
  return 0;
}
