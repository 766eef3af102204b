#pragma once
// The web interface compiled into the executable: every file of the portal's build output, each
// one brotli stream, found by path through a perfect-hash map. The data is static and read-only;
// the records here only refer to it, so copying them is cheap.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cv/web/phf.hpp"

namespace cv::web {

template <class V>
struct PhfEntry {
  std::string_view path;
  V value;
};

// A read-only perfect-hash map: each entry stands at the slot that `slot_for` gives for its path.
template <class V>
struct PerfectHashMap {
  std::uint64_t key = 0;
  std::span<const Displacement> displacements;
  std::span<const PhfEntry<V>> entries;
};

// One script's Content Security Policy source expression: "'sha256-<base64 digest>'".
struct ScriptHash {
  enum class Kind { script };
  Kind kind = Kind::script;
  std::string_view source;
};

using Bytes = std::span<const std::uint8_t>;

struct EmbeddedFileTable {
  PerfectHashMap<Bytes> files;                                    // path -> compressed content
  std::span<const ScriptHash> script_hashes;                      // one per ".js" file
  PerfectHashMap<std::span<const ScriptHash>> page_script_hashes; // per HTML page; empty here
};

// The entry stored under `path`, or nullptr. One hash, one probe, one comparison.
template <class V>
const PhfEntry<V>* find_entry(const PerfectHashMap<V>& map, std::string_view path) {
  if (map.displacements.empty() || map.entries.empty()) return nullptr;
  const std::size_t slot = slot_for(hash_path(path, map.key), map.displacements, map.entries.size());
  const PhfEntry<V>& e = map.entries[slot];
  return e.path == path ? &e : nullptr;
}

// Decodes one brotli stream; nothing when it is malformed or ends early.
std::optional<std::vector<std::uint8_t>> brotli_decode(Bytes compressed);

// The uncompressed bytes of the file at `path`, decoded anew on every call; nothing when the path
// is not in the table or its stream does not decode.
std::optional<std::vector<std::uint8_t>> read_embedded_file(const EmbeddedFileTable& table,
                                                            std::string_view path);

inline std::span<const ScriptHash> script_hashes(const EmbeddedFileTable& table) {
  return table.script_hashes;
}

// The table generated from portal/dist at build time (defined in the generated source of cv_web;
// an empty table when the tree had no portal).
EmbeddedFileTable embedded_file_table();

}  // namespace cv::web
