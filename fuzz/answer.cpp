// Answers of our parsers for differential.py, one line per input file:
//   cv-fuzz-answer json FILE...    "accept" or "reject" (strict reader, default options)
//   cv-fuzz-answer b64 FILE...     hex of the lenient decoder's bytes, or "error"
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <variant>

#include "cv/core/json.hpp"
#include "cv/local_files/base64.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    if (mode == "json") {
      std::cout << (cv::parse_strict(text) ? "accept" : "reject") << '\n';
    } else if (mode == "b64") {
      const auto r = cv::local_files::base64_decode(text);
      if (cv::local_files::failed(r)) {
        std::cout << "error\n";
        continue;
      }
      for (unsigned char c : std::get<std::string>(r)) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        std::cout << hex;
      }
      std::cout << '\n';
    } else {
      return 2;
    }
  }
  return 0;
}
