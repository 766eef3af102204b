#include "loopback_server.hpp"

#include <vector>

namespace test {

LoopbackServer::LoopbackServer() {
  // Port 0 lets the system choose; the chosen port is read back from the bound address.
  service_ = g_threaded_socket_service_new(4);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  GSocketAddress* bound = nullptr;
  if (g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                    nullptr, &bound, nullptr)) {
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
  }
  g_object_unref(address);
  g_object_unref(loopback);
  // on_run receives this as its data, so the server must outlive the service; the destructor stops
  // the service before the object goes.
  g_signal_connect(service_, "run", G_CALLBACK(on_run), this);
  g_socket_service_start(service_);
}

LoopbackServer::~LoopbackServer() {
  g_socket_service_stop(service_);
  g_socket_listener_close(G_SOCKET_LISTENER(service_));
  g_object_unref(service_);
}

void LoopbackServer::set(const std::string& path, const std::string& body) {
  std::lock_guard lock(mutex_);
  bodies_[path] = body;
}

std::vector<std::string> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

gboolean LoopbackServer::on_run(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* self = static_cast<LoopbackServer*>(data);
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  std::string head;
  char buffer[1024];
  // Reads 1024-byte chunks until the blank line that ends the headers; end of stream or an error
  // before that drops the connection unanswered.
  while (head.find("\r\n\r\n") == std::string::npos) {
    gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) return TRUE;
    head.append(buffer, static_cast<size_t>(n));
  }
  std::string line = head.substr(0, head.find("\r\n"));
  // The path is the request line's second word, query included: "GET /a?b HTTP/1.1" gives "/a?b",
  // so set must use the same string.
  std::string path = line.substr(line.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  std::string body;
  bool found = false;
  {
    std::lock_guard lock(self->mutex_);
    self->requests_.push_back(path);
    auto it = self->bodies_.find(path);
    if (it != self->bodies_.end()) {
      body = it->second;
      found = true;
    }
  }
  // Content-Length and Connection: close tell the client where the body ends; an unknown path gets
  // a 404 with an empty body.
  std::string response = std::string(found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                         "Content-Type: text/html; charset=utf-8\r\nAccess-Control-Allow-Origin: *\r\n"
                         "Connection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
  g_output_stream_write_all(out, response.data(), response.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  return TRUE;
}

}  // namespace test
