#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cv/app/page_access.hpp"
#include "cv/page_requests/guard.hpp"

namespace {

using cv::page_requests::may_leave;
using cv::page_requests::PageAccess;
using Owners = std::optional<std::vector<std::uint32_t>>;

constexpr std::uint32_t kMe = 1000;
constexpr std::uint32_t kStranger = 65534;

// Each request against the access the shell handed out and who listens on the port when it is sent.
TEST(PageGuard, RequestLeavesOnlyForOurListenerOnTheCurrentPort) {
  const PageAccess ours{8787, {kMe}};
  const PageAccess none{};
  const Owners me = std::vector<std::uint32_t>{kMe};
  const Owners stranger = std::vector<std::uint32_t>{kStranger};
  struct Case {
    const char* uri;
    PageAccess access;
    Owners now;
    bool leaves;
  } cases[] = {
      {"http://127.0.0.1:8787/api/v1/notifications/stream", ours, me, true},
      {"http://127.0.0.1:8787/api/v1/notifications/stream", ours, stranger, false},
      {"http://127.0.0.1:8787/hub-proxy/https://hub.example/api/hub/notifications", ours, stranger, false},
      {"http://127.0.0.1:8787/x", ours, std::vector<std::uint32_t>{kMe, kStranger}, false},
      {"http://127.0.0.1:8787/x", ours, std::vector<std::uint32_t>{}, false},  // nothing listens
      {"http://127.0.0.1:8787/x", ours, std::nullopt, false},                  // the table cannot be read
      {"http://127.0.0.1:8788/x", ours, me, false},                            // not the current port
      {"http://127.0.0.1:8787/x", none, me, false},                            // no server of ours now
      {"http://127.0.0.1:8787/x", PageAccess{8787, {}}, me, false},
      // Every name of this machine is checked alike.
      {"http://localhost:8787/x", ours, stranger, false},
      {"HTTP://LOCALHOST.:8787/x", ours, stranger, false},
      {"http://api.localhost:8787/x", ours, stranger, false},
      {"http://127.9.8.7:8787/x", ours, stranger, false},
      {"http://0.0.0.0:8787/x", ours, stranger, false},
      {"http://2130706433:8787/x", ours, stranger, false},
      {"http://0x7f.1:8787/x", ours, stranger, false},
      {"http://[::1]:8787/x", ours, stranger, false},
      {"http://[::ffff:7f00:1]:8787/x", ours, stranger, false},
      {"ws://127.0.0.1:8787/x", ours, stranger, false},
      {"http://localhost/x", ours, me, false},  // port 80
      {"http://[::1]:8787/x", ours, me, true},
      {"http://user:pw@127.0.0.1:8787/x", ours, me, true},
      // Elsewhere, and what never leaves the process, is not the guard's to judge.
      {"https://hub.example/api/hub/notifications", none, stranger, true},
      {"http://127.0.0.1:8787@hub.example/x", none, stranger, true},
      {"http://127.0.0.2.example/x", none, stranger, true},
      {"corvane://localhost/index.html", none, stranger, true},
      {"data:text/plain,x", none, stranger, true},
      {"blob:corvane://localhost/5f0c", none, stranger, true},
      // An address that cannot be read is not sent.
      {"http://127.0.0.1:99999/x", ours, me, false},
      {"http://[::1/x", ours, me, false},
  };
  for (const auto& c : cases) {
    std::vector<std::uint16_t> asked;
    auto owners_now = [&](std::uint16_t port) {
      asked.push_back(port);
      return c.now;
    };
    EXPECT_EQ(may_leave(c.uri, c.access, owners_now), c.leaves) << c.uri;
    if (c.leaves && cv::page_requests::loopback_port(c.uri)) {
      EXPECT_EQ(asked, std::vector<std::uint16_t>{8787}) << c.uri << ": owners not read when sent";
    }
  }
}

// The shell tells the guard a port only together with keys for it, and with the owners listening
// there when the keys were handed out.
TEST(PageGuard, AccessTold) {
  auto owners = [](std::uint16_t port) {
    return port == 8787 ? std::vector<std::uint32_t>{kMe} : std::vector<std::uint32_t>{};
  };
  struct Case {
    const char* name;
    cv::app::NodeAccess node;
    std::uint16_t port;
    std::vector<std::uint32_t> owners;
  } cases[] = {
      {"admin key", {"http://127.0.0.1:8787", "", "adm"}, 8787, {kMe}},
      {"tenant key only", {"http://127.0.0.1:8787/", "ten", ""}, 8787, {kMe}},
      {"keys taken", {"http://127.0.0.1:8787", "", ""}, 0, {}},
      {"nobody listens", {"http://127.0.0.1:8788", "ten", "adm"}, 0, {}},
      {"no address", {"", "ten", "adm"}, 0, {}},
      {"unreadable port", {"http://127.0.0.1:87x", "ten", "adm"}, 0, {}},
      {"port out of range", {"http://127.0.0.1:70000", "ten", "adm"}, 0, {}},
  };
  for (const auto& c : cases) {
    auto told = cv::app::guard_access(c.node, owners);
    EXPECT_EQ(told.port, c.port) << c.name;
    if (told.port != 0) {
      EXPECT_EQ(told.owners, c.owners) << c.name;
    }
  }
}

// The listener the pages were handed, looked for again: gone when nobody, or somebody not
// trusted then, listens there now; an unreadable table or keyless pages say nothing.
TEST(PageGuard, ListenerLeft) {
  const cv::app::GuardAccess held{8787, {kMe}};
  const cv::app::GuardAccess keyless{};
  struct Case {
    const char* name;
    cv::app::GuardAccess held;
    Owners now;
    bool left;
  } cases[] = {
      {"still ours", held, std::vector<std::uint32_t>{kMe}, false},
      {"ours on both tables", held, std::vector<std::uint32_t>{kMe, kMe}, false},
      {"nobody listens", held, std::vector<std::uint32_t>{}, true},
      {"a stranger took it", held, std::vector<std::uint32_t>{kStranger}, true},
      {"a stranger beside ours", held, std::vector<std::uint32_t>{kMe, kStranger}, true},
      {"table unreadable", held, std::nullopt, false},
      {"pages hold no key", keyless, std::vector<std::uint32_t>{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::app::listener_left(c.held, c.now), c.left) << c.name;
}

}  // namespace
