#pragma once
// The plugins behind the bridge: one table from plugin name and command name to a handler. The
// bridge has already checked the grant; a handler only does the work. Main thread only.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "cv/core/dispatch.hpp"
#include "internal.hpp"

namespace cv::platform {

struct PluginCall {
  WindowRecord& caller;
  Invocation inv;     // command name, the arguments (always an object) and the caller's label
  Responder respond;  // for handlers that answer later; answers at most once
};

// Answers at once with a reply, or returns nullopt after arranging to call `respond` later
// (dialogs). May throw: the bridge turns the exception into the call's error text.
using PluginHandler = std::function<std::optional<Reply>(PluginCall&)>;
using PluginCommands = std::map<std::string, PluginHandler, std::less<>>;
using PluginTable = std::map<std::string, PluginCommands, std::less<>>;

// Runs the plugin command; false (respond untouched) when no plugin of that name handles it. The
// arguments are moved in: a page may send many megabytes.
bool run_plugin(WindowRecord& caller, const std::string& plugin, const std::string& command, Json args,
                Responder respond);

// The bound past which a plugin command's request can only be refused, if it has one (only events
// have; plugins_event.cpp).
std::optional<RequestBound> plugin_request_bound(std::string_view plugin, const std::string& command);

// Each plugin adds its commands (one file each).
void add_app_plugin(PluginTable& table);
void add_path_plugin(PluginTable& table);
void add_autostart_plugin(PluginTable& table);
void add_dialog_plugin(PluginTable& table);
void add_event_plugin(PluginTable& table);
void add_window_plugin(PluginTable& table);
void add_webview_plugin(PluginTable& table);

// --- helpers shared by the plugins ---

// The window a command acts on: the one the optional "label" argument names, else the caller.
// Throws "window not found" for a label no window has.
WindowRecord& target_window(const PluginCall& call);

// An optional string argument: missing or null gives nullopt; another type throws the usual
// "invalid args" text.
std::optional<std::string> opt_string(const Invocation& inv, std::string_view key);

// A required number argument (integer or not).
double arg_number(const Invocation& inv, std::string_view key);

Json to_json(const PhysicalPosition& p);
Json to_json(const PhysicalSize& s);
Json to_json(const Monitor& m);
Json to_json(const std::optional<Monitor>& m);

// The position of a window's content area (its web view) on the screen, physical pixels.
PhysicalPosition inner_position_of(const WindowRecord& record);

}  // namespace cv::platform
