// The release manifest's reading: an offer only ever names a strict version higher than the
// running one, from a document the strict reader accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "common.hpp"
#include "cv/core/json.hpp"
#include "cv/core/semver.hpp"
#include "cv/update/updater.hpp"

// Reads a flags byte and then manifest text, checking any offer or error that the evaluation
// yields.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = cvfuzz::as_text(data + 1, size - 1);
  const std::string current = "0.3.23";
  // Bit 0 of the flags byte is passed straight to platform_keys, and bit 1 picks the architecture:
  // flags 2 gives "aarch64", flags 0 gives "x86_64".
  const auto keys = cv::updater::platform_keys(data[0] & 1, data[0] & 2 ? "aarch64" : "x86_64");
  const auto outcome = cv::updater::evaluate_manifest(text, current, keys);
  if (const auto* offer = std::get_if<cv::updater::UpdateOffer>(&outcome)) {
    cv::ParseOptions lenient;
    lenient.duplicates_top_level_only = true;
    lenient.lone_surrogates_as_replacement = true;
    // Even with these options set, a manifest that yields an offer must parse as JSON.
    cvfuzz::expect(cv::parse_strict(text, lenient).has_value(), "offer from a text that is not JSON", text);
    const auto version = cv::parse_semver(offer->version);
    cvfuzz::expect(version.has_value(), "offer of a version that is not strict", text);
    // The dereference relies on the current version "0.3.23" parsing as strict.
    cvfuzz::expect(cv::compare_semver(*version, *cv::parse_semver(current)) > 0, "offer of a version not higher", text);
  }
  if (const auto* error = std::get_if<cv::updater::CheckError>(&outcome)) {
    // Every CheckError must carry a non-empty text.
    cvfuzz::expect(!error->text.empty(), "an error without a text", text);
  }
  return 0;
}
