#pragma once
// A tiny HTTP server on 127.0.0.1 standing in for outside web servers the pages talk to.
#include <gio/gio.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace test {

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void set(const std::string& path, const std::string& body);
  // Paths requested so far, in order.
  std::vector<std::string> requests() const;

 private:
  static gboolean on_run(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer self);
  GSocketService* service_ = nullptr;
  unsigned port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::vector<std::string> requests_;
};

}  // namespace test
