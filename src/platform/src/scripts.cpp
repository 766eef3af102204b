// The page side of the bridge. Two scripts run at document start in the top frame of own-origin
// documents only:
//  - the relay, in the isolated bridge world: it alone can reach the native message handler, and
//    it talks to the page world through DOM events carrying JSON text;
//  - the core script, in the page world: it creates window.__CV_SHELL__.
// A cross-origin iframe or a foreign page gets neither, so it has no way to the handler.
#include <string>
#include <utility>
#include <vector>

#include "cv/core/request_pieces.hpp"
#include "cv/core/json.hpp"
#include "internal.hpp"

namespace cv::platform {
namespace {

// Checks shared by both scripts; `location.origin` of a custom scheme is not reliable across
// engine versions, so the scheme and host are compared instead.
constexpr const char* kOwnTopFrameCheck = R"JS(
  if (window.top !== window) return;
  if (window.location.protocol !== 'corvane:' || window.location.host !== 'localhost') return;
)JS";

constexpr const char* kRelayBody = R"JS(
  var channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers[CHANNEL];
  var pieces = channel && window.webkit.messageHandlers[PIECE_CHANNEL];
  if (!channel || !pieces || window.__cvRelay) return;
  var dispatch = EventTarget.prototype.dispatchEvent;
  // Once the window shows a new document, `window` is that document's: a late answer meant for this
  // one must not reach it, where the same call ids start again.
  var own = document;
  var send = function (name, text) {
    if (window.document !== own) return;
    dispatch.call(window, new CustomEvent(name, { detail: text }));
  };
  // A long request goes in pieces, each sent once the shell has taken the one before, so the
  // shell serves other windows in between. Requests sent meanwhile wait their turn: the shell gets
  // every request in the order the page made it. A piece's header names this document's relay,
  // the call and the piece, so pieces of different calls or documents never meet.
  var relayKey = Array.prototype.map.call(crypto.getRandomValues(new Uint32Array(2)),
                                          function (n) { return n.toString(16); }).join('');
  var nextLong = 0, waiting = [], sending = false;
  var sendLong = function (text, resolve, reject) {
    var head = relayKey + PIECE_FIELD + (nextLong++) + PIECE_FIELD, number = 0, at = 0;
    sending = true;
    var finish = function () { sending = false; flush(); };
    var next = function () {
      if (window.document !== own) return;  // the page went away; the shell dropped what it had
      var end = Math.min(at + PIECE, text.length), code = text.charCodeAt(end - 1);
      if (end < text.length && code >= 0xd800 && code <= 0xdbff) end--;  // keep a surrogate pair whole
      var last = end === text.length, sent;
      try {
        sent = pieces.postMessage(head + (number++) + PIECE_FIELD + (last ? PIECE_LAST : PIECE_MORE) +
                                  PIECE_HEAD_END + text.slice(at, end));
      } catch (err) { finish(); reject(err); return; }
      at = end;
      if (last) { finish(); resolve(sent); return; }
      sent.then(function (reply) {
        if (reply === PIECE_TAKEN) { next(); return; }
        finish();
        resolve(reply);
      }, function (err) { finish(); reject(err); });
    };
    next();
  };
  var flush = function () {
    while (!sending && waiting.length) {
      var job = waiting.shift();
      if (job.text.length > PIECE) { sendLong(job.text, job.resolve, job.reject); continue; }
      try { job.resolve(channel.postMessage(job.text)); } catch (err) { job.reject(err); }
    }
  };
  var post = function (text) {
    if (!sending && text.length <= PIECE) return channel.postMessage(text);
    return new Promise(function (resolve, reject) {
      waiting.push({ text: text, resolve: resolve, reject: reject });
      flush();
    });
  };
  // Every request with a numeric id gets exactly one answer, also one the shell cannot read: the
  // shell's envelope names the id when this side could not find it, and a refusal becomes an error.
  // Taking a request cancels its event, which tells the sender that the relay heard it.
  var onRequest = function (e) {
    if (typeof e.detail !== 'string') return;
    e.preventDefault();
    // Parsing a long request in full only to find its id would hold this process, and with it every
    // window's pages; the core script writes the id first.
    var id, head = e.detail.length > PIECE && /^\{"id":(\d{1,15}),/.exec(e.detail.slice(0, 32));
    if (head) id = Number(head[1]);
    else try { id = JSON.parse(e.detail).id; } catch (_) { id = undefined; }
    var fail = function (err) {
      if (typeof id !== 'number') return;
      send('__cv_bridge_response', JSON.stringify({ id: id, ok: false, error: String(err && err.message || err) }));
    };
    var sent;
    try { sent = post(e.detail); } catch (err) { fail(err); return; }
    sent.then(function (reply) {
      var envelope;
      try { envelope = JSON.parse(reply); } catch (err) { fail(err); return; }
      if (typeof id !== 'number') id = envelope.id;
      if (typeof id !== 'number') return;
      envelope.id = id;
      send('__cv_bridge_response', JSON.stringify(envelope));
    }, fail);
  };
  // document.open() drops every listener of the window, ours too. It also empties the document,
  // and any change of the document's own children arms the relay again (adding the same listener
  // twice is a no-op); the core script touches them when a request went unheard.
  var arm = function () { window.addEventListener('__cv_bridge_request', onRequest); };
  arm();
  new MutationObserver(arm).observe(document, { childList: true });
  Object.defineProperty(window, '__cvRelay', {
    value: Object.freeze({ emit: function (text) { send('__cv_bridge_event', text); } })
  });
)JS";

constexpr const char* kCoreBody = R"JS(
  if (Object.prototype.hasOwnProperty.call(window, '__CV_SHELL__')) return;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var append = Node.prototype.appendChild, remove = Node.prototype.removeChild;
  var comment = Document.prototype.createComment;
  var stringify = JSON.stringify, parse = JSON.parse;
  var nextCall = 1, nextHandler = 1;
  var pending = new Map(), handlers = new Map();

  // True when the relay took the request (it cancels the event).
  function post(text) {
    return !dispatch.call(window, new CustomEvent('__cv_bridge_request', { detail: text, cancelable: true }));
  }
  // After document.open() the relay listens again once the document's children change; a blank
  // comment added and taken away is such a change.
  function wakeRelay() {
    try {
      var mark = comment.call(document, '');
      append.call(document, mark);
      remove.call(document, mark);
    } catch (_) {}
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++, text;
      try {
        text = stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (err) {
        reject(String(err && err.message || err));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      arm();
      if (post(text)) return;
      wakeRelay();
      // The relay rearms in a microtask; a request it still does not hear can never be answered.
      setTimeout(function () {
        if (!pending.has(id) || post(text)) return;
        pending.delete(id);
        reject('the shell cannot be reached from this document');
      }, 0);
    });
  }
  function onResponse(e) {
    if (typeof e.detail !== 'string') return;
    var msg;
    try { msg = parse(e.detail); } catch (_) { return; }
    var call = pending.get(msg.id);
    if (!call) return;
    pending.delete(msg.id);
    if (msg.ok) call.resolve(msg.value); else call.reject(msg.error);
  }
  function onEvent(e) {
    if (typeof e.detail !== 'string') return;
    var msg;
    try { msg = parse(e.detail); } catch (_) { return; }
    handlers.forEach(function (h) {
      if (h.event !== msg.event) return;
      try { h.handler({ event: msg.event, payload: msg.payload }); } catch (err) { console.error(err); }
    });
  }
  // Elements carrying data-cv-drag-region move their window when pressed with the main button.
  function onPress(e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute('data-cv-drag-region')) return;
    e.preventDefault();
    invoke('plugin:window|start_dragging', {}).catch(function () {});
  }
  // document.open() drops these listeners too; they come back with the next change of the
  // document's children or the next call.
  function arm() {
    window.addEventListener('__cv_bridge_response', onResponse);
    window.addEventListener('__cv_bridge_event', onEvent);
    document.addEventListener('mousedown', onPress, true);
  }
  arm();
  new MutationObserver(arm).observe(document, { childList: true });

  function unlisten(event, id) {
    handlers.delete(id);
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    var id = nextHandler++;
    handlers.set(id, { event: event, handler: handler });
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      return function () { return unlisten(event, id); };
    }, function (err) { handlers.delete(id); throw err; });
  }


  Object.defineProperty(window, '__CV_SHELL__', {
    value: {
      core: { invoke: invoke },
      event: { listen: listen, unlisten: unlisten },
      app: { getVersion: function () { return invoke('plugin:app|version', {}); } }
    },
    enumerable: true
  });
)JS";

// Thin members for the plugins, one script each; each does nothing when the shell object is absent.
constexpr const char* kPluginPrologue = R"JS(
  var shell = window.__CV_SHELL__;
  if (!shell) return;
  var call = function (cmd, args) { return shell.core.invoke('plugin:' + PLUGIN + '|' + cmd, args || {}); };
)JS";

// The plugin commands behind the grant, as the pages call them with core.invoke("plugin:<p>|<cmd>",
// args). Sizes and positions are physical pixels: size {width, height}, position {x, y}; a monitor
// is {name|null, position, size, workArea: {position, size}, scaleFactor}. Errors are plain texts.
//  window   every command takes an optional "label" naming another window (else the caller;
//           "window not found" when no window has it):
//           is_visible, is_focused, is_minimized, is_maximized, is_fullscreen, is_decorated,
//           is_resizable, is_maximizable, is_minimizable, is_closable, is_enabled,
//           is_always_on_top -> bool; title -> string; theme -> "light" | "dark";
//           scale_factor -> number; inner_position, outer_position -> position; inner_size,
//           outer_size -> size; current_monitor, primary_monitor -> monitor | null;
//           available_monitors -> [monitor]; monitor_from_point {x, y} -> monitor | null;
//           cursor_position -> {x, y}; get_all_windows -> [label]; activity_name,
//           scene_identifier -> null (desktop windows have neither); show, hide, unminimize,
//           set_focus, internal_toggle_maximize, start_dragging -> null.
//  webview  get_all_webviews -> [{label, windowLabel}]; webview_position {label?} -> position;
//           webview_size {label?} -> size; internal_toggle_devtools {label?} -> null (opens the
//           inspector only where the view has developer extras).
//  app      name, version, identifier, toolkit_version (WebKitGTK's "x.y.z") -> string;
//           bundle_type -> "deb" | "rpm" | "appimage" | ... | null; supports_multiple_windows -> true;
//           register_listener, remove_listener -> null.
//  event    listen {event, handler} -> handler; unlisten {event, eventId} -> null;
//           emit {event, payload?} -> null (every window's listeners);
//           emit_to {target: label, event, payload?} -> null. Listeners get {event, payload}.
//  path     normalize {path}, dirname {path}, basename {path, ext?}, extname {path} (without the
//           dot), join {paths}, resolve {paths} -> string; is_absolute {path} -> bool;
//           resolve_directory {directory: "home" | "config" | "data" | "localData" | "cache" |
//           "runtime" | "temp" | "desktop" | "document" | "download" | "picture" | "audio" |
//           "video" | "resource" | "appConfig" | "appData" | "appLocalData" | "appCache" |
//           "appLog", path?} -> string.
//  autostart (below) enable, disable -> null; is_enabled -> bool.
//  dialog   (below) message {message, options: {title?, kind?: "info" | "warning" | "error",
//           okLabel?}} -> true when confirmed, false when closed; open {options: {title?,
//           directory?, multiple?, defaultPath?, filters?: [{name, extensions}]}} -> path |
//           [path] (multiple) | null (cancelled); save {options: {title?, defaultPath?, filters?}}
//           -> path | null.
constexpr const char* kAutostartBody = R"JS(
  shell.autostart = {
    enable: function () { return call('enable'); },
    disable: function () { return call('disable'); },
    isEnabled: function () { return call('is_enabled'); }
  };
)JS";

constexpr const char* kDialogBody = R"JS(
  shell.dialog = {
    open: function (options) { return call('open', { options: options || {} }); },
    save: function (options) { return call('save', { options: options || {} }); },
    message: function (message, options) {
      return call('message', { message: String(message), options: options || {} });
    }
  };
)JS";

constexpr const char* kNotificationBody = R"JS(
  shell.notification = {
    isPermissionGranted: function () { return call('is_permission_granted'); },
    requestPermission: function () { return call('request_permission'); },
    sendNotification: function (options) {
      return call('notify', { options: typeof options === 'string' ? { title: options } : options });
    }
  };
)JS";

constexpr const char* kUpdaterBody = R"JS(
  shell.updater = {
    check: function (options) { return call('check', options || {}); }
  };
)JS";

std::string wrap(const char* check, const std::string& body) {
  return "(function () {\n  'use strict';" + std::string(check) + body + "})();\n";
}

// The relay's names for the shell's handlers and the pieces' format come from the shell's side.
std::string relay_constants() {
  return "  var CHANNEL = " + Json(kBridgeHandler).dump() + ", PIECE_CHANNEL = " + Json(kBridgePieceHandler).dump() +
         ";\n" + piece_format_script();
}

}  // namespace

const std::string& relay_script() {
  static const std::string s = wrap(kOwnTopFrameCheck, relay_constants() + kRelayBody);
  return s;
}

const std::string& core_script() {
  static const std::string s = wrap(kOwnTopFrameCheck, kCoreBody);
  return s;
}

const std::vector<std::string>& global_scripts() {
  static const std::vector<std::string> scripts = [] {
    std::vector<std::string> out{core_script()};
    const std::pair<const char*, const char*> plugins[] = {
        {"autostart", kAutostartBody}, {"dialog", kDialogBody}, {"notification", kNotificationBody}, {"updater", kUpdaterBody}};
    for (auto [name, body] : plugins)
      out.push_back(wrap(kOwnTopFrameCheck, std::string("  var PLUGIN = '") + name + "';" + kPluginPrologue + body));
    return out;
  }();
  return scripts;
}

// The application's script runs as written (its globals are plain assignments), inside a block
// that only an own-origin top-frame document enters.
std::string guarded_init_script(const std::string& script) {
  return "if (window.top === window && window.location.protocol === 'corvane:' && "
         "window.location.host === 'localhost') {\n" +
         script + "\n}\n";
}

}  // namespace cv::platform
