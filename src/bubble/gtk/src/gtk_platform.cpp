/*
 * Adapts the ball's Platform interface to cv::platform. The per-window methods look the window up
 * by label and fail with "window not found" when it is absent. Otherwise they call the window
 * layer and turn its Result or Status into the ball's types through convert, to_status and
 * to_monitor. Display-wide queries skip the lookup. Building and resizing a window also set its
 * input shape from pointer_parts, so the empty parts of a layout neither catch clicks nor show.
 */
#include "cv/bubble/gtk_platform.hpp"

#include "cv/platform/app.hpp"
#include "cv/platform/geometry.hpp"
#include "cv/platform/window.hpp"

namespace cv::bubble {

namespace {

// The same text that shell.cpp's create_bubble reports when the built window cannot be found.
constexpr const char* kNoWindow = "window not found";

// Copies the work area, not the full monitor bounds, still in physical pixels together with the
// scale; work_area_of divides by the scale later.
Monitor to_monitor(const platform::Monitor& m) {
  return Monitor{m.name, m.work_position.x, m.work_position.y, m.work_size.width, m.work_size.height,
                 m.scale_factor};
}

// Three outcomes: a failure keeps its text, no monitor becomes ok(nullopt), and a monitor is
// converted.
Result<std::optional<Monitor>> to_optional_monitor(const platform::Result<std::optional<platform::Monitor>>& r) {
  if (!r.ok()) return Result<std::optional<Monitor>>::fail(r.error());
  if (!r.value()) return Result<std::optional<Monitor>>::ok(std::nullopt);
  return Result<std::optional<Monitor>>::ok(to_monitor(*r.value()));
}

// The two layers' status types differ; only the error text crosses over.
Status to_status(const platform::Status& s) { return s.ok() ? Status::success() : Status::failure(s.error()); }

// Runs `op` on the window with that label; "window not found" when there is none.
template <class F>
Status on_window(std::string_view label, F&& op) {
  auto window = platform::get_window(std::string(label));
  if (!window) return Status::failure(kNoWindow);
  // op must return the ball's Status; it runs only when the lookup found a window.
  return op(*window);
}

// The window takes the pointer, and without a compositor is drawn, only where its page shows
// something at that size (and where the ball rests, see `pointer_parts`); the empty rest of a layout
// must not catch clicks or show as black.
void shape_to(const platform::Window& w, double width, double height, std::optional<Point> rest) {
  // Stays empty when pointer_parts knows no layout of that size, and set_shape then receives no
  // shape at all.
  std::optional<std::vector<platform::ShapeRect>> shape;
  if (auto parts = pointer_parts(width, height, rest)) {
    shape.emplace();
    // Each part is copied as whole logical pixels relative to the window's top-left corner.
    for (const PartRect& p : *parts) shape->push_back(platform::ShapeRect{p.x, p.y, p.w, p.h});
  }
  (void)w.set_shape(std::move(shape));
}

// T has to be named at the call, while U is deduced. The window layer's Result (ok(), value(),
// error()) becomes the ball's Result (value, error), and fn maps the value.
template <class T, class U, class F>
Result<T> convert(const platform::Result<U>& r, F&& fn) {
  if (!r.ok()) return Result<T>::fail(r.error());
  return Result<T>::ok(fn(r.value()));
}

}  // namespace

// Copies the spec field by field; the ball's `decorations` becomes the layer's `decorated`.
Status GtkPlatform::build_window(const WindowSpec& spec) {
  platform::WindowSpec w;
  w.label = spec.label;
  w.page = spec.page;
  w.title = spec.title;
  w.inner_size = {spec.width, spec.height};
  w.min_inner_size = platform::LogicalSize{spec.min_width, spec.min_height};
  w.position = platform::LogicalPosition{spec.x, spec.y};
  w.resizable = spec.resizable;
  w.decorated = spec.decorations;
  w.transparent = spec.transparent;
  w.always_on_top = spec.always_on_top;
  w.focused = spec.focused;
  w.skip_taskbar = spec.skip_taskbar;
  w.visible = spec.visible;
  w.init_script = spec.init_script;
  // Only wrapped when set. Any page-load kind other than `started` is reported as `finished`.
  if (spec.on_page_load) {
    // The callback is captured by copy, so the wrapper does not depend on `spec` outliving the
    // call.
    w.on_page_load = [cb = spec.on_page_load](const platform::Window&, const platform::PageLoadEvent& e) {
      cb(e.kind == platform::PageLoadEvent::Kind::started ? PageLoad::started : PageLoad::finished, e.url);
    };
  }
  auto built = platform::create_window(w);
  if (!built.ok()) return Status::failure(built.error());
  // The new window starts shaped to its built size with no rest spot. The outcome of shaping is
  // ignored, so building still succeeds if it fails.
  shape_to(built.value(), spec.width, spec.height, std::nullopt);
  return Status::success();
}

bool GtkPlatform::has_window(std::string_view label) {
  return platform::get_window(std::string(label)).has_value();
}

Result<double> GtkPlatform::scale_factor(std::string_view label) {
  auto r = platform::get_window(std::string(label));
  if (!r) return Result<double>::fail(kNoWindow);
  // The identity lambda only moves the value from one Result type to the other; the same holds for
  // is_visible below.
  return convert<double>(r->scale_factor(), [](double v) { return v; });
}

Result<PhysPoint> GtkPlatform::outer_position(std::string_view label) {
  auto r = platform::get_window(std::string(label));
  if (!r) return Result<PhysPoint>::fail(kNoWindow);
  return convert<PhysPoint>(r->outer_position(), [](const platform::PhysicalPosition& p) { return PhysPoint{p.x, p.y}; });
}

Result<PhysSize> GtkPlatform::inner_size(std::string_view label) {
  auto r = platform::get_window(std::string(label));
  if (!r) return Result<PhysSize>::fail(kNoWindow);
  return convert<PhysSize>(r->inner_size(), [](const platform::PhysicalSize& s) { return PhysSize{s.width, s.height}; });
}

Result<bool> GtkPlatform::is_visible(std::string_view label) {
  auto r = platform::get_window(std::string(label));
  if (!r) return Result<bool>::fail(kNoWindow);
  return convert<bool>(r->is_visible(), [](bool v) { return v; });
}

Result<std::optional<Monitor>> GtkPlatform::current_monitor(std::string_view label) {
  auto r = platform::get_window(std::string(label));
  if (!r) return Result<std::optional<Monitor>>::fail(kNoWindow);
  return to_optional_monitor(r->current_monitor());
}

Status GtkPlatform::set_size(std::string_view label, double width, double height, std::optional<Point> rest) {
  return on_window(label, [&](const platform::Window& w) {
    Status sized = to_status(w.set_size({width, height}));
    // Shaping only after a successful resize keeps the old shape matching the old, unchanged size.
    if (sized.ok) shape_to(w, width, height, rest);
    return sized;
  });
}

Status GtkPlatform::move(std::string_view label, double x, double y) {
  // x and y are logical pixels, as the Platform interface states for every change to a window.
  return on_window(label, [&](const platform::Window& w) { return to_status(w.set_position({x, y})); });
}

Status GtkPlatform::show(std::string_view label) {
  return on_window(label, [](const platform::Window& w) { return to_status(w.show()); });
}

Status GtkPlatform::hide(std::string_view label) {
  return on_window(label, [](const platform::Window& w) { return to_status(w.hide()); });
}

Status GtkPlatform::start_drag(std::string_view label) {
  return on_window(label, [](const platform::Window& w) { return to_status(w.start_dragging()); });
}

Result<std::optional<Monitor>> GtkPlatform::primary_monitor() {
  return to_optional_monitor(platform::primary_monitor());
}

Result<std::vector<Monitor>> GtkPlatform::available_monitors() {
  return convert<std::vector<Monitor>>(platform::available_monitors(), [](const std::vector<platform::Monitor>& all) {
    std::vector<Monitor> out;
    for (const auto& m : all) out.push_back(to_monitor(m));
    return out;
  });
}

Result<std::optional<Monitor>> GtkPlatform::monitor_at(double px, double py) {
  return to_optional_monitor(platform::monitor_from_point(px, py));
}

Result<std::pair<double, double>> GtkPlatform::cursor_position() {
  return convert<std::pair<double, double>>(platform::cursor_position(), [](const platform::PointerPosition& p) {
    return std::make_pair(p.x, p.y);
  });
}

Result<bool> GtkPlatform::pointer_button_held() {
  return convert<bool>(platform::pointer_button_held(), [](bool held) { return held; });
}

void GtkPlatform::show_main() {
  auto main = platform::get_window("main");
  if (!main) return;
  // Each step on its own: a failure of one must not keep the console hidden.
  main->unminimize();
  main->show();
  main->set_focus();
}

void GtkPlatform::emit_all(std::string_view event, const Json& payload) { platform::emit_all(event, payload); }

void GtkPlatform::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  platform::emit_to(label, event, payload);
}

// Returns false when the window layer can no longer queue work, and fn is then not run.
bool GtkPlatform::post_main(std::function<void()> fn) { return platform::post_main(std::move(fn)); }

}  // namespace cv::bubble
