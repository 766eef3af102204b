// The bridge's reading of a page message and its answer envelope. Every text gives either a
// request or an error, never a crash; an answer built from what was read is valid JSON holding
// that value. Nesting of 100,000 levels is tried at start-up and can be reached by the fuzzer: an
// input starting with byte 0x01 repeats its remaining bytes 100,000 times as the call's arguments.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common.hpp"
#include "cv/core/bridge_message.hpp"
#include "cv/core/json.hpp"

namespace {

constexpr std::size_t kDeep = 100000;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

void check(std::string_view text) {
  const cv::BridgeRequest req = cv::read_bridge_request(text);
  const bool readable = req.error.empty();
  const std::string answer = readable ? cv::bridge_answer(true, req.args) : cv::bridge_answer(false, req.error);
  const auto envelope = cv::parse_strict(answer);
  cvfuzz::expect(envelope.has_value(), "answer envelope is not valid JSON", text);
  cvfuzz::expect(envelope->is_object() && envelope->contains("ok"), "answer envelope has no \"ok\"", text);
  if (readable) {
    cvfuzz::expect((*envelope)["ok"] == true && envelope->contains("value") && (*envelope)["value"] == req.args,
                   "answer does not carry the arguments read", text);
  } else {
    cvfuzz::expect((*envelope)["ok"] == false && (*envelope)["error"] == req.error,
                   "error answer does not carry the error", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string call = R"({"id":1,"cmd":"ping","args":)";
  for (const std::string& deep :
       {repeat("[", kDeep), repeat("[", kDeep) + repeat("]", kDeep), call + repeat("[", kDeep) + repeat("]", kDeep) + "}",
        call + repeat(R"({"a":)", kDeep) + "1" + repeat("}", kDeep) + "}", call + repeat(R"([{"":)", kDeep)}) {
    const cv::BridgeRequest req = cv::read_bridge_request(deep);
    if (req.error.empty()) cvfuzz::fail("100,000 levels read as a request", deep);
    check(deep);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = cvfuzz::as_text(data, size);
  if (size > 0 && size <= 9 && data[0] == 0x01) {
    check(R"({"id":7,"cmd":"c","args":)" + repeat(text.substr(1), kDeep) + "}");
    return 0;
  }
  check(text);
  return 0;
}
