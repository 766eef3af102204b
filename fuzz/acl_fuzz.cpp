// The grant check that the command bridge makes for every plugin call: the application's context,
// built as start-up builds it, asked exactly as the shell's grant check asks it (window and web view
// labels of the calling window, the page's origin). Input: flags byte, then window label, NUL, command
// name, NUL, page URL (bit 0 of the flags: the page is the shell's own; bit 1: the web view label
// differs from the window's, as the last byte of the label says). A call is admitted exactly when the
// permissions granted to both windows reach its full name, the calling window is "main" or "bubble"
// and the page is the shell's own; every entry that admits it says so itself.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "common.hpp"
#include "cv/config/context.hpp"
#include "cv/config/permissions.hpp"

namespace cfg = cv::config;

namespace {

const cfg::AppContext& context() {
  static const cfg::AppContext ctx = cfg::run::inner(cv::web::EmbeddedFileTable{}, {});
  return ctx;
}

// What the granted permission names reach through the plugins' own manifests, worked out apart
// from the compiled-in grant table the check reads.
const std::set<std::string>& granted_names() {
  static const std::set<std::string> names = [] {
    std::set<std::string> allowed, denied;
    const cfg::PermissionCatalogue catalogue = cfg::build_permission_catalogue();
    for (std::string_view permission : cfg::kGrantedPermissions) {
      const auto sets = cfg::expand_permission(catalogue, permission);
      if (!sets) std::abort();
      allowed.insert(sets->allowed.begin(), sets->allowed.end());
      denied.insert(sets->denied.begin(), sets->denied.end());
    }
    for (const std::string& d : denied) allowed.erase(d);
    return allowed;
  }();
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view input = cvfuzz::as_text(data + 1, size - 1);
  std::string_view parts[3];
  cvfuzz::split_nul(input, parts, 3);
  const std::string window(parts[0]);
  const std::string name(parts[1]);
  const std::string url(parts[2]);
  const bool local = flags & 1;
  std::string webview = window;
  if (flags & 2 && !webview.empty()) webview.pop_back();

  const auto admitted = context().authority.resolve_access(name, window, webview, cfg::PageOrigin{local, url});

  // The grant names windows only: a web view's label never admits a call on its own.
  const bool window_granted = window == "main" || window == "bubble";
  const bool expected = granted_names().contains(name) && local && window_granted;
  cvfuzz::expect(admitted.empty() != expected, expected ? "refused a granted call" : "admitted a call without a grant",
                 input);
  for (const cfg::GrantEntry* entry : admitted) {
    cvfuzz::expect(entry->origin.local, "a remote entry admitted the shell's own page", input);
  }
  return 0;
}
