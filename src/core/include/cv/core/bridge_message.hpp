#pragma once
// The page bridge's wire format, without any web view: a page's request text in, the answer
// envelope out. The window layer only moves these texts.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cv/core/json.hpp"

namespace cv {

struct BridgeRequest {
  // The numeric call id, when the text carries one (the relay answers only such requests).
  std::optional<double> id;
  std::string cmd;
  Json args = Json::object();
  // Set when the shell cannot read the request; the call is answered with it as its error.
  std::string error;
};

// No command takes more values than this in one call; a request past it is refused before it is
// built, since a value costs tens of times its text (a list of millions of tiny entries would).
inline constexpr std::size_t kMaxBridgeMembers = 100000;

// Reads `{"id": <number>, "cmd": <text>, "args": <value>}`. Never throws; an unreadable text gives
// `error` (and `id` when it could still be found).
BridgeRequest read_bridge_request(std::string_view text);

// The answer envelope the relay hands back to the page: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}, with "id" first when the request's id is known.
std::string bridge_answer(bool ok, const Json& value_or_error, std::optional<double> id = std::nullopt);

}  // namespace cv
