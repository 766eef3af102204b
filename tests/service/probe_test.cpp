#include "cv/service/probe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "support.hpp"

using namespace cv::service;
using namespace svc_test;

class ServiceProbe : public ServiceEnv {};

TEST_F(ServiceProbe, ServerPortFile) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"8787\n", 8787}, {"port 88", 88}, {"99999", std::nullopt}, {"0", 0},
      {"123456", 12345}, {"", std::nullopt}, {"none", std::nullopt}, {"8 7 8 8", 8788},
  };
  for (const auto& c : cases) {
    write_text(root_ / "server-port", c.text);
    EXPECT_EQ(read_server_port(root_), c.port) << c.text;
  }
  fs::remove(root_ / "server-port");
  EXPECT_EQ(read_server_port(root_), std::nullopt);
}

TEST_F(ServiceProbe, Keys) {
  struct Case {
    const char* json;
    std::optional<std::string> key;
  } cases[] = {
      {R"({"apiKey":"abc"})", "abc"},
      {R"({"apiKey":" spaced "})", " spaced "},
      {R"({"apiKey":""})", std::nullopt},
      {R"({"apiKey":5})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"(["abc"])", std::nullopt},
      {"{not json", std::nullopt},
      {R"({"apiKey":"abc"} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(root_ / "admin.json", c.json);
    EXPECT_EQ(read_admin_key(root_), c.key) << c.json;
  }
  // Nested 100,000 deep: refused before any value is built.
  const std::string deep = R"({"apiKey":"abc","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  write_text(root_ / "admin.json", deep);
  EXPECT_EQ(read_admin_key(root_), std::nullopt);
  EXPECT_FALSE(probe_detail::healthz_ok(R"({"status":"ok","x":)" + std::string(100000, '[') +
                                        std::string(100000, ']') + "}"));

  EXPECT_EQ(read_tenant_key(root_), std::nullopt);
  write_text(root_ / "tenants" / "a" / "config.json", R"({"apiKey":""})");
  write_text(root_ / "tenants" / "b" / "other.json", R"({"apiKey":"no"})");
  EXPECT_EQ(read_tenant_key(root_), std::nullopt);
  write_text(root_ / "tenants" / "c" / "config.json", R"({"apiKey":"tk"})");
  EXPECT_EQ(read_tenant_key(root_), "tk");

  EXPECT_EQ(read_seed_tenant_key(root_), std::nullopt);
  write_text(root_ / "tenant.key", " \n");
  EXPECT_EQ(read_seed_tenant_key(root_), std::nullopt);
  write_text(root_ / "tenant.key", "  seed\n");
  EXPECT_EQ(read_seed_tenant_key(root_), "seed");

  EXPECT_EQ(env_nonempty(), std::nullopt);
  setenv("ADMIN_API_KEY", "", 1);
  EXPECT_EQ(env_nonempty(), std::nullopt);
  setenv("ADMIN_API_KEY", "envkey", 1);
  EXPECT_EQ(env_nonempty(), "envkey");
}

TEST_F(ServiceProbe, ListenerTable) {
  // Port 8787 = 0x2253, 8788 = 0x2254; 127.0.0.1 prints as 0100007F on this byte order.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:2253 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   1: 00000000:2254 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
      "   2: 0100007F:2253 0100007F:9999 01 00000000:00000000 00:00000000 00000000    33        0 3 1\n"
      "   3: 0200007F:2255 00000000:0000 0A 00000000:00000000 00:00000000 00000000    44        0 4 1\n";
  using probe_detail::listener_uids;
  EXPECT_EQ(listener_uids(tcp, 8787, false), (std::vector<std::uint32_t>{1000})) << "established sockets do not count";
  EXPECT_EQ(listener_uids(tcp, 8788, false), (std::vector<std::uint32_t>{0})) << "0.0.0.0 reaches loopback";
  EXPECT_TRUE(listener_uids(tcp, 8789, false).empty()) << "127.0.0.2 is another address";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:2253 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000   65534        0 5 1\n"
      "   1: 0000000000000000FFFF00000100007F:2254 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000   12        0 6 1\n"
      "   2: 00000000000000000000000001000000:2255 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000   13        0 7 1\n";
  EXPECT_EQ(listener_uids(tcp6, 8787, true), (std::vector<std::uint32_t>{65534})) << "[::] may take v4 too";
  EXPECT_EQ(listener_uids(tcp6, 8788, true), (std::vector<std::uint32_t>{12})) << "v4-mapped loopback";
  EXPECT_TRUE(listener_uids(tcp6, 8789, true).empty()) << "::1 is not reached by 127.0.0.1";
}

TEST_F(ServiceProbe, OwnListenerIsTrusted) {
  FakeServer s([](const std::string&) { return reply(200, "{}"); });
  EXPECT_EQ(listener_trust(s.port(), false, std::nullopt), ListenerTrust::own);
  EXPECT_EQ(listener_trust(unused_port(), false, std::nullopt), ListenerTrust::none) << "no listener, no trust";
}

TEST_F(ServiceProbe, HealthAndKeyCheck) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool healthy;
  } cases[] = {
      {"ok", 200, R"({"status":"ok"})", true},
      {"upper-case OK", 200, R"({"status":"OK"})", false},
      {"not JSON", 200, "ok", false},
      {"status not text", 200, R"({"status":1})", false},
      {"503", 503, R"({"status":"ok"})", false},
  };
  // A key only this test knows, so a server that happens to run on 8787 cannot pass for ours.
  write_text(root_ / "admin.json", R"({"apiKey":"K-probe-table"})");
  for (const auto& c : cases) {
    FakeServer s([&](const std::string& req) {
      if (req.starts_with("GET /api/v1/fleet/status ")) return reply(200, "{}");
      return reply(c.status, c.body);
    });
    write_text(root_ / "server-port", std::to_string(s.port()));
    EXPECT_EQ(probe(root_, nullptr), c.healthy ? std::optional<std::uint16_t>(s.port()) : std::nullopt) << c.name;
  }

  // Without "admin.json" the first healthy port is taken without a key check.
  fs::remove(root_ / "admin.json");
  FakeServer open_server([](const std::string& req) {
    return req.starts_with("GET /healthz ") ? reply(200, R"({"status":"ok"})") : reply(401, "{}");
  });
  write_text(root_ / "server-port", std::to_string(open_server.port()));
  EXPECT_EQ(probe(root_, nullptr), open_server.port());
  EXPECT_EQ(open_server.requests().size(), 1u);

  // With an admin key the fleet status must accept it.
  write_text(root_ / "admin.json", R"({"apiKey":"K1"})");
  FakeServer guarded([](const std::string& req) {
    if (req.starts_with("GET /healthz ")) return reply(200, R"({"status":"ok"})");
    if (req.find("Authorization: Bearer K1\r\n") != std::string::npos) return reply(200, "{}");
    return reply(401, "{}");
  });
  write_text(root_ / "server-port", std::to_string(guarded.port()));
  EXPECT_EQ(probe(root_, nullptr), guarded.port());
  write_text(root_ / "admin.json", R"({"apiKey":"K2"})");
  EXPECT_EQ(probe(root_, nullptr), std::nullopt);

  // The unit's port comes first; each port is asked once.
  ServiceDef def;
  def.port = guarded.port();
  write_text(root_ / "admin.json", R"({"apiKey":"K1"})");
  size_t before = guarded.requests().size();
  EXPECT_EQ(probe(root_, &def), guarded.port());
  EXPECT_EQ(guarded.requests().size() - before, 2u);
  EXPECT_EQ(probe_detail::probe_candidates(root_, &def), (std::vector<std::uint16_t>{guarded.port(), 8787}));
}

// A listener of ours on the port of "server-port" that drips its answer: the
// probe goes on and comes back well within 15 s (it used to wait for the drip).
TEST_F(ServiceProbe, DrippingListenerDoesNotHoldTheProbe) {
  DripServer drip;
  write_text(root_ / "server-port", std::to_string(drip.port()));
  write_text(root_ / "admin.json", R"({"apiKey":"K-drip"})");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(probe(root_, nullptr), drip.port());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  EXPECT_EQ(drip.connections(), 1);
}

// "admin.json" is opened once, without following links: its owner and its key
// come from one descriptor, so a link swapped in never yields a key.
TEST_F(ServiceProbe, AdminFileIsReadWithoutFollowingLinks) {
  write_text(root_ / "real" / "admin.json", R"({"apiKey":"K-real"})");
  const fs::path data = root_ / "data";
  fs::create_directories(data);
  fs::create_symlink(root_ / "real" / "admin.json", data / "admin.json");
  EXPECT_EQ(read_admin_file(data), std::nullopt);
  EXPECT_EQ(read_admin_key(data), std::nullopt);

  // Nor does the probe send the linked key to a listener.
  FakeServer s([](const std::string& req) {
    return req.starts_with("GET /healthz ") ? reply(200, R"({"status":"ok"})") : reply(200, "{}");
  });
  write_text(data / "server-port", std::to_string(s.port()));
  EXPECT_EQ(probe(data, nullptr), s.port());
  for (const auto& r : s.requests()) EXPECT_EQ(r.find("K-real"), std::string::npos) << r;

  // A FIFO in its place neither blocks nor counts.
  fs::remove(data / "admin.json");
  ASSERT_EQ(::mkfifo((data / "admin.json").c_str(), 0600), 0);
  EXPECT_EQ(read_admin_file(data), std::nullopt);

  fs::remove(data / "admin.json");
  write_text(data / "admin.json", R"({"other":1})");
  auto f = read_admin_file(data);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->owner, static_cast<std::uint32_t>(::geteuid()));
  EXPECT_EQ(f->key, std::nullopt);
}

// Who gets which key: a listener trusted only as admin.json's owner gets that
// file's key or none; a user with a process in the system unit's control group
// counts as the server.
TEST_F(ServiceProbe, ListenerTrustTable) {
  using probe_detail::classify_listeners;
  using T = ListenerTrust;
  using Uids = std::vector<std::uint32_t>;
  const std::uint32_t me = 1000;
  const std::optional<AdminFile> svc_keyed = AdminFile{500, "k"}, svc_keyless = AdminFile{500, std::nullopt},
                                 mine = AdminFile{me, "k"};
  struct Case {
    const char* name;
    Uids owners;
    bool system_unit;
    std::optional<AdminFile> file;
    Uids group;
    T want;
    bool asks_group;
  } cases[] = {
      {"nobody listens", {}, true, mine, {500}, T::none, false},
      {"ours", {me}, false, std::nullopt, {}, T::own, false},
      {"root, user unit", {0}, false, mine, {}, T::none, false},
      {"root, system unit", {0}, true, std::nullopt, {}, T::own, false},
      {"the key file's owner", {500}, false, svc_keyed, {}, T::through_admin_file, false},
      {"the key file's owner, no key in it", {500}, false, svc_keyless, {}, T::through_admin_file, false},
      {"a stranger", {600}, false, svc_keyed, {}, T::none, false},
      {"one stranger among ours", {me, 600}, true, svc_keyed, {500}, T::none, true},
      {"a user in the unit's group", {500}, true, std::nullopt, {500}, T::own, true},
      {"root's main process forked the server as a service account", {500}, true, std::nullopt, {0, 500}, T::own,
       true},
      {"group user and a keyless file", {500}, true, svc_keyless, {500}, T::own, true},
      {"a keyed file settles it without asking", {500}, true, svc_keyed, {500}, T::through_admin_file, false},
      {"the group holds another user only", {500}, true, std::nullopt, {700}, T::none, true},
      {"the unit does not run", {500}, true, std::nullopt, {}, T::none, true},
      {"a user unit's group is never asked", {500}, false, std::nullopt, {500}, T::none, false},
  };
  for (const auto& c : cases) {
    int asked = 0;
    auto group = [&]() {
      ++asked;
      return c.group;
    };
    EXPECT_EQ(classify_listeners(c.owners, me, c.system_unit, c.file, group), c.want) << c.name;
    EXPECT_EQ(asked > 0, c.asks_group) << c.name;
  }

  EXPECT_EQ(probe_detail::status_uid("Name:\tnode\nUid:\t998\t999\t999\t999\nGid:\t1\n"), 999u);
  EXPECT_EQ(probe_detail::status_uid("Name:\tnode\n"), std::nullopt);
}

// The users of a control group: every listed process counts, whether or not it
// is the main one; a pid that is gone or outside our view is passed over.
TEST_F(ServiceProbe, ControlGroupUsers) {
  const fs::path group = root_ / "cgroup" / "system.slice" / "corvane.service";
  const fs::path proc = root_ / "proc";
  auto status = [&](int pid, std::uint32_t euid) {
    write_text(proc / std::to_string(pid) / "status", "Name:\tx\nUid:\t0\t" + std::to_string(euid) + "\t0\t0\n");
  };
  status(10, 0);
  status(11, 998);
  status(12, 998);
  status(40, 65534);  // a process of another user outside the group
  write_text(group / "cgroup.procs", "10\n11\n12\n0\n77\n");
  EXPECT_EQ(probe_detail::group_uids(group, proc), (std::vector<std::uint32_t>{0, 998}));
  write_text(group / "cgroup.procs", "");
  EXPECT_EQ(probe_detail::group_uids(group, proc), std::vector<std::uint32_t>{}) << "an empty group";
  EXPECT_EQ(probe_detail::group_uids(root_ / "cgroup" / "none", proc), std::vector<std::uint32_t>{}) << "no group";
}

TEST_F(ServiceProbe, PortSearch) {
  // A port held by something that does not know our key is taken; our own server's port is ours.
  write_text(root_ / "admin.json", R"({"apiKey":"K1"})");
  FakeServer foreign([](const std::string&) { return reply(401, "{}"); });
  auto p = resolve_port_from(root_, foreign.port());
  ASSERT_TRUE(p);
  EXPECT_GT(*p, foreign.port());
  FakeServer ours([](const std::string& req) {
    return req.find("Bearer K1") != std::string::npos ? reply(200, "{}") : reply(401, "{}");
  });
  EXPECT_EQ(resolve_port_from(root_, ours.port()), ours.port());
  fs::remove(root_ / "admin.json");
  p = resolve_port_from(root_, ours.port());
  ASSERT_TRUE(p);
  EXPECT_NE(*p, ours.port()) << "without a key every taken port is foreign";
}

namespace {

// A listening socket on 127.0.0.1:port, or -1 when the port is taken.
int listen_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool is_free(std::uint16_t port) {
  int fd = listen_on(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

// The search takes the last port of its span, start + 20, when every one before it is taken.
TEST_F(ServiceProbe, PortSearchReachesItsLastPort) {
  // Twenty listeners in a row with a free port behind them; the kernel's ports are shared, so a span
  // that another program holds a port of is given up for the next one.
  for (std::uint16_t base = unused_port(); base > 1024 && base < 65000; base = static_cast<std::uint16_t>(base + 21)) {
    std::vector<int> held;
    for (std::uint16_t p = base; p < base + 20; ++p) {
      int fd = listen_on(p);
      if (fd < 0) break;
      held.push_back(fd);
    }
    bool span = held.size() == 20 && is_free(static_cast<std::uint16_t>(base + 20));
    std::optional<std::uint16_t> got;
    if (span) got = resolve_port_from(root_, base);
    for (int fd : held) ::close(fd);
    if (!span) continue;
    EXPECT_EQ(got, std::optional<std::uint16_t>(base + 20));
    return;
  }
  FAIL() << "no span of 21 free ports";
}

TEST_F(ServiceProbe, OutdatedEngine) {
  const fs::path sidecar = root_ / "sidecar";
  const fs::path entry = sidecar / "dist" / "server" / "index.js";
  write_text(entry, "");
  write_text(root_ / "data" / "admin.json", R"({"apiKey":"K"})");
  std::string running;
  FakeServer s([&](const std::string& req) {
    if (req.find("Bearer K\r\n") == std::string::npos) return reply(401, "{}");
    std::string body = R"({"data":{"version":)" + running + "}}";
    // Chunked, the way the server sends it.
    return Script{{{0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + [&] {
                     char size[16];
                     std::snprintf(size, sizeof size, "%zx", body.size());
                     return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
                   }()}}};
  });
  using Pair = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string running, shipped;
    Pair want;
  } cases[] = {
      {"\"0.9.0\"", "1.0.0", Pair({"0.9.0", "1.0.0"})},
      {"\" v1.9.9 \"", "1.10.0", Pair({"v1.9.9", "1.10.0"})},
      {"\"1.10.0\"", "1.9.9", std::nullopt},
      {"\"1.2.3-beta\"", "1.2.3", std::nullopt},
      {"\"1.2\"", "9.9.9", std::nullopt},
      {"\"\"", "9.9.9", std::nullopt},
      {"5", "9.9.9", std::nullopt},
  };
  for (const auto& c : cases) {
    running = c.running;
    write_text(sidecar / "package.json", R"({"version":")" + c.shipped + "\"}");
    EXPECT_EQ(outdated_engine(root_ / "data", s.port(), entry), c.want) << c.running << " vs " << c.shipped;
  }
  // package.json two levels above the entry when there is none three levels up.
  running = "\"0.1.0\"";
  fs::remove(sidecar / "package.json");
  EXPECT_EQ(outdated_engine(root_ / "data", s.port(), entry), std::nullopt);
  write_text(sidecar / "dist" / "package.json", R"({"version":"0.2.0"})");
  EXPECT_EQ(outdated_engine(root_ / "data", s.port(), entry), Pair({"0.1.0", "0.2.0"}));
  // No admin key: nothing is asked.
  fs::remove(root_ / "data" / "admin.json");
  size_t before = s.requests().size();
  EXPECT_EQ(outdated_engine(root_ / "data", s.port(), entry), std::nullopt);
  EXPECT_EQ(s.requests().size(), before);
}
