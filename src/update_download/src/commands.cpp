/*
 * Implements the update commands the dispatcher runs: checking for a release, downloading its
 * package ahead of time, dropping a held package, and installing it and restarting. Each command
 * runs the manifest check again through check(), so the offer is the one the manifest names at
 * call time. PendingUpdate is shared between the commands: `ready` holds one fetched package keyed
 * by its version, `downloading` names the version in flight, and `generation` lets
 * clear_pending_update void a download that is still running. Progress goes out as update-progress
 * events built by update_progress.
 */
#include "cv/update/commands.hpp"

#include <cstdlib>
#include <thread>

#include "cv/core/shell.hpp"
#include "cv/state/log.hpp"
#include "cv/state/paths.hpp"
#include "cv/update/marker.hpp"

namespace cv {
namespace fs = std::filesystem;
using update_download::Err;
using update_download::PackageSpec;
using update_download::Result;
using update_download::SealedPackage;
using updater::CheckError;
using updater::CheckErrorKind;
using updater::NoUpdate;
using updater::UpdateOffer;

namespace {

constexpr const char* kProgressEvent = "cv://update-progress";
constexpr const char* kNoUpdate = "no update available";

void send(const UpdateHooks& hooks, const Json& payload) {
  // An event that cannot be sent is dropped; the command goes on.
  try {
    // When the hooks carry an emit function, every event goes there; otherwise shell::emit_all
    // gets it.
    if (hooks.emit) {
      hooks.emit(kProgressEvent, payload);
    } else {
      shell::emit_all(kProgressEvent, payload);
    }
  } catch (...) {
  }
}

// Getting the updater and checking, as both check commands and the install share it.
updater::CheckOutcome check(const UpdateHooks& hooks) {
  auto built = updater::build_updater(hooks.updater_entry, hooks.current_version, hooks.limits);
  // A configuration fault becomes a CheckError of kind other, so callers report it like a failed
  // manifest check.
  if (!built.ok()) return CheckError{CheckErrorKind::other, built.error(), {}};
  return built.value().check();
}

// Takes the ready package out of `pending`; answers its bytes when it is of `version`.
std::optional<SealedPackage> take_ready_package(PendingUpdate& pending, const std::string& version) {
  // Swapping under the lock empties `ready` whatever its version, so a package of another version
  // is dropped here rather than kept.
  std::optional<std::pair<std::string, SealedPackage>> held;
  {
    std::lock_guard lock(pending.ready_mutex);
    held.swap(pending.ready);
  }
  if (held && held->first == version) return std::move(held->second);
  return std::nullopt;
}

// True only while a download of exactly `version` is in flight; install_update polls this.
bool downloading_is(PendingUpdate& pending, const std::string& version) {
  std::lock_guard lock(pending.downloading_mutex);
  return pending.downloading && *pending.downloading == version;
}

// Used by download_update. Progress events pass the throttle at most once per 100 ms, and a final
// "downloaded" event gives the size as both counts.
Result<SealedPackage> download_update_bytes(const UpdateHooks& hooks, const UpdateOffer& offer) {
  auto spec = package_spec(hooks, offer);
  if (!spec.ok()) return Err{spec.error()};
  const PackageSpec& s = spec.value();
  ProgressThrottle throttle(hooks.now);
  auto progress = [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    if (throttle.pass()) send(hooks, update_progress(s.version, "downloading", downloaded, total));
  };
  auto got = update_download::fetch(update_cache_dir(), s, progress, hooks.limits);
  if (got.ok()) send(hooks, update_progress(s.version, "downloaded", got.value().size(), got.value().size()));
  return got;
}

}  // namespace

// `total` becomes JSON null when no length is known, e.g.
// {"version":"1.2.0","phase":"downloading","downloaded":4096,"total":null}.
Json update_progress(std::string_view version, std::string_view phase, std::uint64_t downloaded,
                     std::optional<std::uint64_t> total) {
  Json j = Json::object();
  j["version"] = std::string(version);
  j["phase"] = std::string(phase);
  j["downloaded"] = downloaded;
  j["total"] = total ? Json(*total) : Json(nullptr);
  return j;
}

ProgressThrottle::ProgressThrottle(Clock now) : now_(std::move(now)) {
  // An empty clock falls back to the steady clock.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

bool ProgressThrottle::pass() {
  const auto t = now_();
  // The first call always passes; later ones pass once at least 100 ms have gone since the last
  // passing call. With calls at 0, 40 and 120 ms, the calls at 0 and 120 pass.
  if (last_ && std::chrono::duration_cast<std::chrono::milliseconds>(t - *last_).count() < 100) return false;
  last_ = t;
  return true;
}

update_download::Result<PackageSpec> package_spec(const UpdateHooks& hooks, const UpdateOffer& offer) {
  // The public key comes from the configuration entry, not from the offer; a missing entry, a
  // missing key and a non-string key all give the same error.
  const Json& entry = hooks.updater_entry;
  const Err missing{"更新配置缺少公钥（plugins.updater.pubkey）"};
  if (!entry.is_object()) return missing;
  auto key = entry.find("pubkey");
  if (key == entry.end() || !key->is_string()) return missing;
  return PackageSpec{offer.version, offer.url, offer.signature, key->get<std::string>()};
}

fs::path update_cache_dir() { return state_dir() / "update"; }

Reply check_for_update(const UpdateHooks& hooks) {
  auto outcome = check(hooks);
  if (auto* offer = std::get_if<UpdateOffer>(&outcome)) {
    Json info = Json::object();
    info["version"] = offer->version;
    // Absent notes are sent as "".
    info["notes"] = offer->notes.value_or("");
    return Reply::success(std::move(info));
  }
  if (std::holds_alternative<NoUpdate>(outcome)) return Reply::success(nullptr);
  const auto& err = std::get<CheckError>(outcome);
  if (err.kind == CheckErrorKind::other) return Reply::failure(err.text);
  // A manifest without an entry for this platform is logged with the keys tried and answered as no
  // update, not as a failure.
  std::string names;
  for (size_t i = 0; i < err.keys.size(); ++i) names += (i ? ", " : "") + err.keys[i];
  log_line("updater: 清单没有平台条目 " + names + " —— 视为当前平台暂无更新");
  return Reply::success(nullptr);
}

Reply download_update(const UpdateHooks& hooks, PendingUpdate& pending) {
  auto outcome = check(hooks);
  if (auto* err = std::get_if<CheckError>(&outcome)) return Reply::failure(err->text);
  if (std::holds_alternative<NoUpdate>(outcome)) return Reply::failure(kNoUpdate);
  const UpdateOffer offer = std::get<UpdateOffer>(outcome);

  std::optional<std::uint64_t> held_len;
  {
    std::lock_guard lock(pending.ready_mutex);
    // A package already held for this version is announced as downloaded again instead of being
    // fetched.
    if (pending.ready && pending.ready->first == offer.version) held_len = pending.ready->second.size();
  }
  if (held_len) {
    send(hooks, update_progress(offer.version, "downloaded", *held_len, *held_len));
    return Reply::success(nullptr);
  }

  std::uint64_t my_generation;
  {
    std::lock_guard lock(pending.downloading_mutex);
    // A second call for the version already in flight returns success at once and leaves the first
    // call to finish.
    if (pending.downloading && *pending.downloading == offer.version) return Reply::success(nullptr);
    pending.downloading = offer.version;
    // Here generation_mutex is taken inside downloading_mutex. The generation is noted in the same
    // step that marks the download.
    std::lock_guard gen(pending.generation_mutex);
    my_generation = pending.generation;
  }

  send(hooks, update_progress(offer.version, "downloading", 0, std::nullopt));
  Result<SealedPackage> got = download_update_bytes(hooks, offer);

  // Clearing the marker lets a later call try again; the failure also goes out as a "failed"
  // event.
  if (!got.ok()) {
    {
      std::lock_guard lock(pending.downloading_mutex);
      pending.downloading.reset();
    }
    send(hooks, update_progress(offer.version, "failed", 0, std::nullopt));
    return Reply::failure(got.error());
  }
  bool keep;
  {
    std::lock_guard lock(pending.generation_mutex);
    // If clear_pending_update ran meanwhile, the generation has moved on and the package is
    // dropped. E.g. 3 is noted, a clear raises it to 4, and keep is false. The call still answers
    // success.
    keep = pending.generation == my_generation;
  }
  if (keep) {
    std::lock_guard lock(pending.ready_mutex);
    pending.ready.emplace(offer.version, std::move(got.value()));
  }
  // Cleared only after `ready` was written: "install_update" waits on this marker and then
  // expects the package to be there.
  {
    std::lock_guard lock(pending.downloading_mutex);
    pending.downloading.reset();
  }
  return Reply::success(nullptr);
}

Reply clear_pending_update(PendingUpdate& pending) {
  {
    std::lock_guard lock(pending.ready_mutex);
    pending.ready.reset();
  }
  {
    std::lock_guard lock(pending.downloading_mutex);
    pending.downloading.reset();
  }
  {
    std::lock_guard lock(pending.generation_mutex);
    pending.generation += 1;
  }
  return Reply::success(nullptr);
}

Reply install_update(const UpdateHooks& hooks, PendingUpdate& pending) {
  auto outcome = check(hooks);
  if (auto* err = std::get_if<CheckError>(&outcome)) return Reply::failure(err->text);
  if (std::holds_alternative<NoUpdate>(outcome)) return Reply::failure(kNoUpdate);
  const UpdateOffer offer = std::get<UpdateOffer>(outcome);
  const std::string& v = offer.version;

  std::optional<SealedPackage> bytes = take_ready_package(pending, v);
  if (!bytes) {
    // With no held package, polls every install_wait_step while this version downloads, for at
    // most install_wait_limit, then takes whatever that download stored.
    const auto deadline = std::chrono::steady_clock::now() + hooks.install_wait_limit;
    while (downloading_is(pending, v) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(hooks.install_wait_step);
    }
    bytes = take_ready_package(pending, v);
  }
  if (!bytes) {
    // Still nothing: fetches directly. The first event starts at what the cache already holds, and
    // these events are not throttled.
    auto spec = package_spec(hooks, offer);
    if (!spec.ok()) return Reply::failure(spec.error());
    const fs::path dir = update_cache_dir();
    send(hooks, update_progress(v, "downloading", update_download::cached_bytes(dir, v), std::nullopt));
    auto progress = [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
      send(hooks, update_progress(v, "downloading", downloaded, total));
    };
    auto got = update_download::fetch(dir, spec.value(), progress, hooks.limits);
    if (!got.ok()) return Reply::failure(got.error());
    bytes = std::move(got.value());
    send(hooks, update_progress(v, "downloaded", bytes->size(), bytes->size()));
  }

  const std::uint64_t n = bytes->size();
  send(hooks, update_progress(v, "installing", n, n));
  log_line("installing update: " + hooks.current_version + " -> " + v + " (install_dir=" + install_dir_debug() + ")");
  // The marker goes down before installing so the next start can tell whether the update took
  // effect; a failed install removes it again.
  record_pending_update(v);
  auto installed = updater::install(*bytes);
  // Releases the sealed package (its memfd) once the install is done.
  bytes.reset();
  if (!installed.ok()) {
    clear_pending_update_marker();
    log_line("update install failed: " + installed.error());
    return Reply::failure(installed.error());
  }
  ::unlink((update_cache_dir() / (v + ".ready")).c_str());
  const fs::path exe = installed.value();
  if (hooks.restart) {
    hooks.restart(exe);
    return Reply::success(nullptr);
  }
  std::string why = updater::restart_into(exe, hooks.exit_steps_and_release);
  // The exit steps have run and the instance name is gone: this process cannot go on serving.
  log_line("update restart failed: " + why);
  // std::_Exit ends the process at once, without running exit handlers or flushing streams.
  std::_Exit(1);
}

void register_update_commands(Dispatcher& dispatcher, PendingUpdate& pending, UpdateHooks hooks) {
  // The hooks are moved into one shared copy held by every closure. `pending` is captured by
  // address and must outlive the registered commands.
  auto shared = std::make_shared<const UpdateHooks>(std::move(hooks));
  PendingUpdate* state = &pending;
  dispatcher.add("check_for_update", RunOn::async, [shared](const Invocation&) { return check_for_update(*shared); });
  dispatcher.add("download_update", RunOn::async,
                 [shared, state](const Invocation&) { return download_update(*shared, *state); });
  // clear_pending_update is registered with RunOn::main, the other three with RunOn::async.
  dispatcher.add("clear_pending_update", RunOn::main, [state](const Invocation&) { return clear_pending_update(*state); });
  dispatcher.add("install_update", RunOn::async,
                 [shared, state](const Invocation&) { return install_update(*shared, *state); });
}

}  // namespace cv
