/*
 * Holds typed readers for an Invocation's args and the Dispatcher that maps command names to
 * handlers. Each arg<T> finds its key through require, checks the JSON type and throws ArgError
 * naming the key, the command and the mismatch. run_handler turns any exception into a failure
 * Reply. dispatch looks a command up, wraps the responder so that it answers at most once, and
 * runs the handler in place for RunOn::main, otherwise on a task thread of its own.
 */
#include "cv/core/dispatch.hpp"

#include <atomic>
#include <memory>

#include "cv/core/shell.hpp"

namespace cv {
namespace {

[[noreturn]] void fail(const Invocation& inv, std::string_view key, const std::string& reason) {
  throw ArgError("invalid args `" + std::string(key) + "` for command `" + inv.command + "`: " + reason);
}

// Args that are not an object count as missing every key.
const Json& require(const Invocation& inv, std::string_view key) {
  if (inv.args.is_object()) {
    auto it = inv.args.find(std::string(key));
    if (it != inv.args.end()) return *it;
  }
  fail(inv, key, "command " + inv.command + " missing required key " + std::string(key));
}

}  // namespace

template <>
bool arg<bool>(const Invocation& inv, std::string_view key) {
  const Json& v = require(inv, key);
  if (!v.is_boolean()) fail(inv, key, invalid_type(v, "a boolean"));
  return v.get<bool>();
}

template <>
std::string arg<std::string>(const Invocation& inv, std::string_view key) {
  const Json& v = require(inv, key);
  if (!v.is_string()) fail(inv, key, invalid_type(v, "a string"));
  return v.get<std::string>();
}

template <>
std::vector<std::string> arg<std::vector<std::string>>(const Invocation& inv, std::string_view key) {
  const Json& v = require(inv, key);
  if (!v.is_array()) fail(inv, key, invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    if (!item.is_string()) fail(inv, key, invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

template <>
std::int64_t arg<std::int64_t>(const Invocation& inv, std::string_view key) {
  const Json& v = require(inv, key);
  // Accepts signed integers, and unsigned ones only up to INT64_MAX: 9223372036854775808 is
  // refused. Any float is refused, 5.0 included.
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
    return v.get<std::int64_t>();
  fail(inv, key, invalid_type(v, "i64"));
}

template <>
Json arg<Json>(const Invocation& inv, std::string_view key) {
  const Json& v = require(inv, key);
  // An explicit null counts as no value here. opt_arg_json returns null both for an absent key and
  // for a null one, so its callers cannot tell the two apart.
  if (v.is_null()) fail(inv, key, invalid_type(v, "any valid JSON value"));
  return v;
}

Json opt_arg_json(const Invocation& inv, std::string_view key) {
  if (!inv.args.is_object()) return nullptr;
  auto it = inv.args.find(std::string(key));
  return it == inv.args.end() ? Json(nullptr) : *it;
}

Reply run_handler(const Handler& handler, const Invocation& inv) {
  try {
    return handler(inv);
  } catch (const std::exception& e) {
    // The exception's what() text becomes the failure message; anything that is not a
    // std::exception gets a generic text naming the command.
    return Reply::failure(e.what());
  } catch (...) {
    return Reply::failure("command " + inv.command + " failed");
  }
}

void Dispatcher::add(std::string name, RunOn on, Handler handler) {
  // Adding a name again keeps its first place in order_ and replaces the handler. The entry is
  // built afresh without a bound, so bound must be called after add.
  if (!commands_.count(name)) order_.push_back(name);
  commands_[std::move(name)] = Entry{on, std::move(handler)};
}

bool Dispatcher::handles(std::string_view name) const { return commands_.find(name) != commands_.end(); }

std::vector<std::string> Dispatcher::names() const { return order_; }

// A name that was never added is ignored.
void Dispatcher::bound(std::string_view name, RequestBound bound) {
  auto it = commands_.find(name);
  if (it != commands_.end()) it->second.bound = std::move(bound);
}

std::optional<RequestBound> Dispatcher::bound_of(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? std::nullopt : it->second.bound;
}

bool Dispatcher::dispatch(Invocation inv, Responder respond) const {
  auto it = commands_.find(inv.command);
  if (it == commands_.end()) return false;
  // Guard so a responder can never fire twice, whatever a handler does.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto answer = [once, respond = std::move(respond)](Reply r) {
    if (!once->exchange(true) && respond) respond(std::move(r));
  };
  const Entry& entry = it->second;
  if (entry.on == RunOn::main) {
    answer(run_handler(entry.handler, inv));
  } else {
    // The handler is copied into the task, so the task does not refer to the map entry after
    // dispatch returns. The answer is sent from the task's thread.
    shell::spawn_task([handler = entry.handler, inv = std::move(inv), answer]() mutable {
      answer(run_handler(handler, inv));
    });
  }
  // True only means the command is known; whether it succeeded arrives through the responder.
  return true;
}

}  // namespace cv
