// Which requests of our pages may leave for a local address: only those to the
// port of the shell's current server, and only while every listener there
// belongs to a user the shell trusted with that server. Display-free; the web
// process extension asks it for each request, redirects included.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace cv::page_requests {

// The name of the shell's message to the web processes, and the type of its
// parameters (also of the extension's initialisation data): the port (0 when
// no server is ours now) and the uids trusted to listen there.
inline constexpr const char* kAccessMessage = "cv-page-access";
inline constexpr const char* kAccessType = "(qau)";

struct PageAccess {
  std::uint16_t port = 0;
  std::vector<std::uint32_t> owners;
};

// A host that names this machine: localhost (and names under it), 127.0.0.0/8,
// 0.0.0.0, ::1, :: and the v4-mapped forms of those.
bool loopback_host(std::string_view host);

// The port a request to a loopback host goes to; none for any other request.
// An address that cannot be read counts as loopback on port 0, so it never
// passes.
std::optional<std::uint16_t> loopback_port(std::string_view uri);

// The uids of the listeners now on a port; none when they cannot be read.
using OwnersNow = std::function<std::optional<std::vector<std::uint32_t>>(std::uint16_t port)>;

// True when the request may be sent.
bool may_leave(std::string_view uri, const PageAccess& access, const OwnersNow& owners_now);

}  // namespace cv::page_requests
