// cv-embedgen: turns a folder of web files into C++ source holding an EmbeddedFileTable.
//
//   cv-embedgen [--function NAME] <input-folder> <output.cpp>
//
// Every file becomes one brotli stream (checked to decode back to the same bytes) stored under
// "/" + its path inside the folder, laid out by a perfect hash. The hash key is searched from a
// fixed seed and files are taken in byte order of their paths, so equal input gives byte-equal
// output on every machine.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cv/web/phf.hpp"

namespace fs = std::filesystem;
using cv::web::Displacement;
using cv::web::PathHash;

namespace {

constexpr std::uint64_t kSeed = 0x6376656d62656467ULL;  // fixed: reproducible builds
constexpr int kBrotliQuality = 11;
constexpr int kBrotliWindow = 22;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct File {
  std::string path;  // "/" + path inside the folder
  std::string compressed;
  std::optional<std::string> script_hash;
};

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Failure("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw Failure("cannot read " + p.string());
  return ss.str();
}

std::string compress(const std::string& data, const std::string& path) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindow, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw Failure("brotli compression failed for " + path);
  out.resize(out_size);

  // The run time decodes on every request; a stream that does not give back the file would serve
  // the wrong bytes, so check it here once.
  std::string back(data.size() + 1, '\0');
  std::size_t back_size = back.size();
  const auto r = BrotliDecoderDecompress(out.size(), reinterpret_cast<const std::uint8_t*>(out.data()),
                                         &back_size, reinterpret_cast<std::uint8_t*>(back.data()));
  back.resize(back_size);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || back != data)
    throw Failure("brotli stream of " + path + " does not decode to the original bytes");
  return out;
}

std::string script_hash(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::vector<File> collect(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw Failure("not a folder: " + root.string());
  std::vector<std::pair<std::string, fs::path>> found;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), root).generic_string();
    if (!valid_utf8(rel)) throw Failure("file name is not UTF-8: " + it->path().string());
    found.emplace_back("/" + rel, it->path());
  }
  if (ec) throw Failure("cannot list " + root.string() + ": " + ec.message());
  std::sort(found.begin(), found.end());

  std::vector<File> files;
  files.reserve(found.size());
  for (const auto& [path, p] : found) {
    const std::string data = read_all(p);
    File f{path, compress(data, path), std::nullopt};
    if (path.ends_with(".js")) f.script_hash = script_hash(data);
    files.push_back(std::move(f));
  }
  return files;
}

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct Layout {
  std::uint64_t key = 0;
  std::vector<Displacement> pairs;
  std::vector<std::size_t> slot_to_file;
};

// Places every path in its own slot with this key, biggest buckets first; nothing when some bucket
// finds no displacement pair that fits.
std::optional<Layout> try_layout(const std::vector<File>& files, std::uint64_t key) {
  const std::size_t n = files.size();
  const std::size_t nb = cv::web::bucket_count(n);
  std::vector<PathHash> hashes;
  hashes.reserve(n);
  for (const File& f : files) hashes.push_back(cv::web::hash_path(f.path, key));

  std::vector<std::vector<std::size_t>> buckets(nb);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % nb].push_back(i);
  std::vector<std::size_t> order(nb);
  for (std::size_t b = 0; b < nb; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  Layout layout{key, std::vector<Displacement>(nb, Displacement{0, 0}), std::vector<std::size_t>(n, n)};
  std::vector<std::uint64_t> tried(n, 0);  // marks slots used by the pair being tried
  std::uint64_t generation = 0;
  std::vector<std::size_t> slots;
  for (std::size_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++generation;
        slots.clear();
        bool fits = true;
        for (std::size_t i : members) {
          const std::uint32_t mixed = d2 + hashes[i].f1 * d1 + hashes[i].f2;
          const std::size_t slot = mixed % n;
          if (layout.slot_to_file[slot] != n || tried[slot] == generation) { fits = false; break; }
          tried[slot] = generation;
          slots.push_back(slot);
        }
        if (!fits) continue;
        for (std::size_t k = 0; k < members.size(); ++k) layout.slot_to_file[slots[k]] = members[k];
        layout.pairs[b] = Displacement{d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return layout;
}

Layout find_layout(const std::vector<File>& files) {
  std::uint64_t state = kSeed;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::uint64_t key = splitmix64(state);
    if (auto l = try_layout(files, key)) {
      for (std::size_t slot = 0; slot < files.size(); ++slot) {
        const File& f = files[l->slot_to_file[slot]];
        if (cv::web::slot_for(cv::web::hash_path(f.path, key), l->pairs, files.size()) != slot)
          throw Failure("internal error: " + f.path + " is not at its slot");
      }
      return *l;
    }
  }
  throw Failure("no perfect hash found for " + std::to_string(files.size()) + " files");
}

// A C++ string literal for arbitrary bytes, split over lines. Octal escapes are always three
// digits, so a following digit can never be swallowed by them.
void write_literal(std::ostream& out, const std::string& bytes) {
  static const char* digits = "01234567";
  out << '"';
  std::size_t col = 0;
  for (unsigned char c : bytes) {
    if (col >= 96) {
      out << "\"\n    \"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      ++col;
    } else {
      out << '\\' << digits[(c >> 6) & 7] << digits[(c >> 3) & 7] << digits[c & 7];
      col += 4;
    }
  }
  out << '"';
}

std::string hex64(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llxULL", static_cast<unsigned long long>(v));
  return buf;
}

std::string render(const std::vector<File>& files, const Layout& layout, const std::string& function) {
  std::ostringstream out;
  out << "// Generated by cv-embedgen from the web interface's build output. Do not edit.\n"
         "#include \"cv/web/embedded.hpp\"\n\n"
         "namespace cv::web {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "const unsigned char kData" << i << "[" << files[i].compressed.size() + 1 << "] =\n    ";
    write_literal(out, files[i].compressed);
    out << ";\n";
  }
  if (!files.empty()) {
    out << "\nconst Displacement kPairs[] = {";
    for (std::size_t b = 0; b < layout.pairs.size(); ++b)
      out << (b % 6 == 0 ? "\n    " : " ") << "{" << layout.pairs[b].d1 << ", " << layout.pairs[b].d2 << "},";
    out << "\n};\n\nconst PhfEntry<Bytes> kEntries[] = {\n";
    for (std::size_t slot = 0; slot < files.size(); ++slot) {
      const std::size_t i = layout.slot_to_file[slot];
      out << "    {";
      write_literal(out, files[i].path);
      out << ", Bytes(kData" << i << ", " << files[i].compressed.size() << ")},\n";
    }
    out << "};\n";
  }
  bool any_script = false;
  for (const File& f : files) any_script = any_script || f.script_hash.has_value();
  if (any_script) {
    out << "\nconst ScriptHash kScriptHashes[] = {\n";
    for (const File& f : files)
      if (f.script_hash) out << "    {ScriptHash::Kind::script, \"" << *f.script_hash << "\"},\n";
    out << "};\n";
  }
  out << "\n}  // namespace\n\nEmbeddedFileTable " << function << "() {\n"
      << "  EmbeddedFileTable table;\n"
      << "  table.files.key = " << hex64(layout.key) << ";\n";
  if (!files.empty())
    out << "  table.files.displacements = kPairs;\n  table.files.entries = kEntries;\n";
  if (any_script) out << "  table.script_hashes = kScriptHashes;\n";
  out << "  table.page_script_hashes.key = " << hex64(layout.key) << ";\n"
      << "  return table;\n}\n\n}  // namespace cv::web\n";
  return out.str();
}

void write_output(const fs::path& target, const std::string& text) {
  const fs::path tmp = target.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw Failure("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) throw Failure("cannot write " + target.string() + ": " + ec.message());
}

bool is_identifier(const std::string& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

}  // namespace

int main(int argc, char** argv) {
  std::string function = "embedded_file_table";
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--function" && i + 1 < argc) function = argv[++i];
    else positional.push_back(a);
  }
  if (positional.size() != 2 || !is_identifier(function)) {
    std::cerr << "usage: cv-embedgen [--function NAME] <input-folder> <output.cpp>\n";
    return 2;
  }
  try {
    if (sodium_init() < 0) throw Failure("libsodium failed to initialise");
    const std::vector<File> files = collect(positional[0]);
    const Layout layout = find_layout(files);
    write_output(positional[1], render(files, layout, function));
  } catch (const std::exception& e) {
    std::cerr << "cv-embedgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
