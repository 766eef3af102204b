// The semantic-version parser and the loose version triple. Input: two texts split at NUL. A
// version that parses writes back as the same text, orders consistently, and never could form a
// path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common.hpp"
#include "cv/core/semver.hpp"
#include "cv/core/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = cvfuzz::as_text(data, size);
  std::string_view parts[2];
  cvfuzz::split_nul(input, parts, 2);
  cv::version_triple(parts[0]);
  cv::version_older(parts[0], parts[1]);

  const auto a = cv::parse_semver(parts[0]);
  const auto b = cv::parse_semver(parts[1]);
  if (a) {
    cvfuzz::expect(a->to_string() == parts[0], "a version does not write back as its text", input);
    cvfuzz::expect(!parts[0].empty() && parts[0] != "." && parts[0] != ".." &&
                       parts[0].find('/') == std::string_view::npos,
                   "a version that could form a path", input);
    cvfuzz::expect(cv::compare_semver(*a, *a) == 0, "a version differs from itself", input);
    const auto triple = cv::version_triple(parts[0]);
    cvfuzz::expect(triple && (*triple)[0] == a->major && (*triple)[1] == a->minor && (*triple)[2] == a->patch,
                   "the triple of a strict version differs", input);
  }
  if (a && b) {
    const int ab = cv::compare_semver(*a, *b), ba = cv::compare_semver(*b, *a);
    cvfuzz::expect((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "order is not antisymmetric", input);
  }
  return 0;
}
