// The automation switch: WebKitWebDriver drives a child shell started with automation allowed.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "fixture.hpp"

int automation_child(int argc, char** argv) {
  char tmpl[] = "/tmp/cv-platform-automation-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  cv::platform::AppOptions options;
  options.data_dir = tmpl;
  options.version = "1.2.3";
  bool reload_first = false;
  for (int i = 2; i < argc; ++i) {
    options.automation = options.automation || std::strcmp(argv[i], "--automation") == 0;
    reload_first = reload_first || std::strcmp(argv[i], "--reload-while-first-page-loads") == 0;
  }
  if (!cv::platform::init(options).ok()) return 2;
  cv::platform::set_asset_server([reload_first, served = 0](const std::string&) mutable {
    // The window's first page is still on its way: a reload asked now lands on no document yet.
    if (reload_first && served++ == 0) (void)cv::platform::get_window("main")->reload();
    return cv::platform::AssetResponse{200, "text/html", {}, "<!doctype html><title>main page</title>"};
  });
  auto ran = cv::platform::run([] {
    cv::platform::WindowSpec spec;
    spec.label = "main";
    spec.init_script = "window.__TEST_INIT__ = 'ok';";
    auto w = cv::platform::create_window(spec);
    return w.ok() ? cv::platform::ok_status() : cv::platform::Status::fail(w.error());
  });
  return ran.ok() ? ran.value() : 1;
}

namespace {

using cv::Json;

// A WebKitWebDriver on a free loopback port, spoken to over plain HTTP.
class Driver {
 public:
  Driver() {
    GSocketListener* probe = g_socket_listener_new();
    port_ = g_socket_listener_add_any_inet_port(probe, nullptr, nullptr);
    g_socket_listener_close(probe);
    g_object_unref(probe);
    std::string port_arg = "--port=" + std::to_string(port_);
    const char* argv[] = {"WebKitWebDriver", port_arg.c_str(), "--host=127.0.0.1", nullptr};
    g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                  nullptr, &pid_, nullptr);
    session_ = soup_session_new();
    soup_session_set_timeout(session_, 60);
  }
  ~Driver() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    g_object_unref(session_);
  }

  // Sends a request; the parsed answer, or null when the driver did not answer.
  Json call(const char* method, const std::string& path, const Json& body = nullptr) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
      SoupMessage* msg = soup_message_new(method, url.c_str());
      if (!body.is_null()) {
        std::string text = body.dump();
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        soup_message_set_request_body_from_bytes(msg, "application/json", bytes);
        g_bytes_unref(bytes);
      }
      GError* error = nullptr;
      GBytes* answer = soup_session_send_and_read(session_, msg, nullptr, &error);
      g_object_unref(msg);
      if (!answer) {
        bool starting = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED);
        g_clear_error(&error);
        if (!starting) return nullptr;
        g_usleep(100 * 1000);  // the driver is still starting
        continue;
      }
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
      auto parsed = cv::parse_strict(std::string_view(data ? data : "", size));
      g_bytes_unref(answer);
      return parsed ? *parsed : Json(nullptr);
    }
    return nullptr;
  }

  Json new_session(bool allow_automation, const char* more = nullptr) {
    Json args = Json::array({"--child-automation"});
    if (allow_automation) args.push_back("--automation");
    if (more) args.push_back(more);
    Json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", test::self_exe()}, {"args", args}}}}}}}};
    return call("POST", "/session", caps);
  }

 private:
  guint16 port_ = 0;
  GPid pid_ = 0;
  SoupSession* session_ = nullptr;
};

// (A shell without the switch is not tested here: the driver then waits for it forever.)
TEST(Automation, DriverReachesTheMainWindow) {
  Driver driver;
  Json session = driver.new_session(true);
  ASSERT_TRUE(session["value"].contains("sessionId")) << session;
  std::string base = "/session/" + session["value"]["sessionId"].get<std::string>();
  EXPECT_EQ(driver.call("GET", base + "/url")["value"], "corvane://localhost");
  Json seen = driver.call("POST", base + "/execute/sync",
                          {{"script", "return [typeof window.__CV_SHELL__, window.__TEST_INIT__]"}, {"args", Json::array()}});
  EXPECT_EQ(seen["value"], Json::parse(R"(["object","ok"])"));
  driver.call("DELETE", base);
}

// A reload asked before the window's first page has come is a load of its own that ends: were it
// left pending, the driver would wait for it before every command for as long as it waits for a page.
TEST(Automation, ReloadBeforeTheFirstPageArrivesEnds) {
  Driver driver;
  Json session = driver.new_session(true, "--reload-while-first-page-loads");
  ASSERT_TRUE(session["value"].contains("sessionId")) << session;
  std::string base = "/session/" + session["value"]["sessionId"].get<std::string>();
  driver.call("POST", base + "/timeouts", {{"pageLoad", 10000}});
  const Json page = Json::parse(R"(["main page","complete"])");
  auto look = [&] {
    return driver.call("POST", base + "/execute/sync",
                       {{"script", "return [document.title, document.readyState]"}, {"args", Json::array()}})["value"];
  };
  // While the loads settle a command may run in the empty first document or see it unload.
  Json seen;
  for (int i = 0; i < 100 && seen != page; ++i) {
    seen = look();
    ASSERT_FALSE(seen.is_object() && seen.value("error", "") == "timeout") << "the view never stopped loading";
    if (seen != page) g_usleep(100 * 1000);
  }
  ASSERT_EQ(seen, page);
  // The page is there and the view idle: a command waits for no load.
  EXPECT_EQ(look(), page);
  driver.call("DELETE", base);
}

}  // namespace
