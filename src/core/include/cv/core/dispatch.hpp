#pragma once
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cv/core/json.hpp"
#include "cv/core/request_pieces.hpp"

namespace cv {

// One answer to a page's command call: a JSON result, or an error text the page receives as the
// rejection.
struct Reply {
  bool ok = true;
  Json value;
  std::string error;

  static Reply success(Json value = nullptr) { return Reply{true, std::move(value), {}}; }
  static Reply failure(std::string text) { return Reply{false, nullptr, std::move(text)}; }
};

// A call as the dispatcher sees it. `window` is the label of the calling window.
struct Invocation {
  std::string command;
  Json args = Json::object();
  std::string window;
};

using Responder = std::function<void(Reply)>;
using Handler = std::function<Reply(const Invocation&)>;

enum class RunOn { main, async };

// Thrown by arg<T>() with the full "invalid args ..." text; the dispatcher turns it into the reply.
struct ArgError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Takes a required argument out of the call. A missing key, null or a value of the wrong type
// throws ArgError with the exact text the page gets. Supported: bool, std::string,
// std::vector<std::string>, std::int64_t, Json (any value but null).
template <class T>
T arg(const Invocation& inv, std::string_view key);

template <> bool arg<bool>(const Invocation&, std::string_view);
template <> std::string arg<std::string>(const Invocation&, std::string_view);
template <> std::vector<std::string> arg<std::vector<std::string>>(const Invocation&, std::string_view);
template <> std::int64_t arg<std::int64_t>(const Invocation&, std::string_view);
template <> Json arg<Json>(const Invocation&, std::string_view);

// An optional argument of any JSON type: a missing key and null both give null.
Json opt_arg_json(const Invocation& inv, std::string_view key);

class Dispatcher {
 public:
  // Registers a command; the name is matched exactly. A second registration of a name replaces
  // the first.
  void add(std::string name, RunOn on, Handler handler);

  bool handles(std::string_view name) const;

  // Runs the call: at once on this thread for main-thread commands, as a task of the async run
  // time otherwise. Returns false, without touching the responder, when no command has that name
  // (the bridge then answers "Command <name> not found"). Otherwise the responder is called
  // exactly once, unless the handler never returns (a restart).
  bool dispatch(Invocation inv, Responder respond) const;

  std::vector<std::string> names() const;
  // Marks a registered command's requests past `bound.bytes` as ones it can only refuse: the bridge
  // refuses them with `bound.error` while they still arrive.
  void bound(std::string_view name, RequestBound bound);
  std::optional<RequestBound> bound_of(std::string_view name) const;

 private:
  struct Entry {
    RunOn on;
    Handler handler;
    std::optional<RequestBound> bound;
  };
  std::map<std::string, Entry, std::less<>> commands_;
  std::vector<std::string> order_;
};

// Runs a handler, turning every exception into the reply's error text.
Reply run_handler(const Handler& handler, const Invocation& inv);

}  // namespace cv
