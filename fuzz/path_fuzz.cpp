// The path plugin's rules (normalize, join, resolve, resolve_directory's join onto a base folder,
// basename, dirname, extname) and the bounds checked before them. Input: the entries of one call,
// separated by NUL; the first entry is also the single path of the one-path commands.
// Properties: normalize is idempotent and leaves no empty, "." or (in an absolute path) ".."
// component; join and resolve are normalize of the plain concatenation, resolve starting again at
// its last absolute entry; an entry without ".." joined onto a base folder stays inside it;
// basename/dirname/extname agree with each other; the bounds refuse exactly what is too long.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "cv/platform/path_rules.hpp"

namespace pr = cv::platform::path_rules;

namespace {

bool has_component(std::string_view path, std::string_view part) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == part) return true;
    start = end + 1;
  }
  return false;
}

void check_normal_form(const std::string& n, std::string_view input) {
  cvfuzz::expect(!n.empty(), "a normalized path is empty", input);
  cvfuzz::expect(pr::normalize(n) == n, "normalize is not idempotent", input);
  cvfuzz::expect(n == "/" || n.back() != '/', "a normalized path ends in a slash", input);
  cvfuzz::expect(n.find("//") == std::string::npos, "a normalized path keeps an empty component", input);
  cvfuzz::expect(n == "." || !has_component(n, "."), "a normalized path keeps a '.' component", input);
  cvfuzz::expect(n.front() != '/' || !has_component(n, ".."), "an absolute normalized path keeps '..'", input);
}

bool inside(const std::string& path, const std::string& base) {
  if (base == "/") return path.front() == '/';
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                          path[base.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = cvfuzz::as_text(data, size);
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= input.size() && entries.size() < 64) {
    std::size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) nul = input.size();
    entries.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  const std::string& first = entries.front();

  // The bounds: a single path is refused exactly past the longest path; a list past its entries or
  // its bytes together.
  // The first byte also stretches the path, so both sides of the bound are reached.
  const std::string stretched = first + std::string(size ? std::size_t{data[0]} * 32 : 0, 'x');
  for (const std::string* p : {&first, &stretched}) {
    const bool too_long = pr::check_path(cv::Json(*p), "path", "normalize").has_value();
    cvfuzz::expect(too_long == (p->size() > pr::kMaxPathBytes), "check_path misjudges a length", input);
  }
  std::size_t total = 0;
  for (const auto& e : entries) total += e.size();
  const bool list_refused = pr::check_paths(cv::Json(entries), "paths", "join").has_value();
  cvfuzz::expect(list_refused == (entries.size() > pr::kMaxJoinEntries || total > pr::kMaxPathBytes),
                 "check_paths misjudges a list", input);
  cvfuzz::expect(!pr::check_path(cv::Json(42), "path", "normalize"), "check_path judges another type", input);

  const std::string n = pr::normalize(first);
  check_normal_form(n, input);

  // join: the non-empty entries with "/" between them, normalized.
  std::string plain;
  for (const auto& e : entries) {
    if (e.empty()) continue;
    if (!plain.empty()) plain += '/';
    plain += e;
  }
  const std::string joined = pr::join(entries);
  check_normal_form(joined, input);
  cvfuzz::expect(joined == pr::normalize(plain), "join differs from normalize of the joined text", input);

  // resolve: from an absolute working folder; the last absolute entry starts it again, and from
  // there it agrees with join.
  const std::string cwd = "/work/d";
  const std::string resolved = pr::resolve(entries, cwd);
  check_normal_form(resolved, input);
  cvfuzz::expect(resolved.front() == '/', "resolve gave a relative path", input);
  std::size_t from = entries.size();
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (!entries[i].empty() && entries[i].front() == '/') {
      from = i;
      break;
    }
  }
  std::vector<std::string> tail;
  if (from == entries.size()) {
    tail.push_back(cwd);
    tail.insert(tail.end(), entries.begin(), entries.end());
  } else {
    tail.assign(entries.begin() + static_cast<std::ptrdiff_t>(from), entries.end());
  }
  cvfuzz::expect(resolved == pr::join(tail), "resolve and join disagree on the absolute part", input);

  // resolve_directory joins the user's path onto a base folder: without a ".." component it
  // cannot leave that folder, whatever else it holds.
  const std::string base = "/home/u/.config/app";
  if (!first.empty() && first.front() != '/' && !has_component(first, "..")) {
    cvfuzz::expect(inside(pr::join({base, first}), base), "a path without '..' left its base folder", input);
  }

  // basename, dirname and extname of one path agree with each other.
  const auto name = pr::last_component(first);
  const std::string dir = pr::dirname(first);
  cvfuzz::expect(!dir.empty(), "dirname is empty", input);
  if (name) {
    cvfuzz::expect(name->find('/') == std::string::npos && !name->empty(), "basename holds a slash", input);
    cvfuzz::expect(pr::normalize(dir + "/" + *name) == pr::normalize(first) || *name == "." || *name == "..",
                   "dirname and basename do not make the path again", input);
    if (auto ext = pr::extname(first)) {
      cvfuzz::expect(name->size() > ext->size() + 1 &&
                         name->compare(name->size() - ext->size() - 1, std::string::npos, "." + *ext) == 0,
                     "extname is not the end of the basename", input);
    }
  } else {
    cvfuzz::expect(!pr::extname(first), "an extension without a name", input);
  }
  return 0;
}
