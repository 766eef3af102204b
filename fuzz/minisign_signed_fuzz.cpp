// Minisign with a positive control: a key pair made at the target's start signs what the input
// says, in the prehashed or the legacy form, and the check must accept exactly what that key signed.
// Input: flags byte, an edit (position 2 bytes, byte 1), then trusted comment, NUL, package bytes.
// The signature as made is accepted; the same signature fails for any other package, under another
// key with the same key id or another id, and with its trusted comment changed; an edited signature
// file that still passes carries the comment that was signed.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common.hpp"
#include "cv/core/utf8.hpp"
#include "cv/local_files/base64.hpp"
#include "cv/update/verify.hpp"

namespace ud = cv::update_download;
using cv::local_files::base64_encode;

namespace {

struct Key {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::string config_form;  // base64 of the public-key file, as the configuration holds it
};

std::string bytes(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

Key make_key(const std::array<unsigned char, 8>* same_id) {
  Key k;
  if (crypto_sign_keypair(k.pk.data(), k.sk.data()) != 0) std::abort();
  if (same_id) {
    k.id = *same_id;
  } else {
    randombytes_buf(k.id.data(), k.id.size());
  }
  const std::string file = "untrusted comment: minisign public key\n" +
                           base64_encode("Ed" + bytes(k.id.data(), 8) + bytes(k.pk.data(), k.pk.size())) + "\n";
  k.config_form = base64_encode(file);
  return k;
}

std::string sign_raw(const Key& k, std::string_view message) {
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       k.sk.data());
  return bytes(sig.data(), sig.size());
}

// The signature file's text, as minisign writes it.
std::string signature_file(const Key& k, std::string_view package, std::string_view comment, bool prehashed) {
  std::string signed_part(package);
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(package.data()),
                       package.size(), nullptr, 0);
    signed_part = bytes(digest.data(), digest.size());
  }
  const std::string sig = sign_raw(k, signed_part);
  const std::string global = sign_raw(k, sig + std::string(comment));
  return "untrusted comment: signature from minisign secret key\n" +
         base64_encode(std::string(prehashed ? "ED" : "Ed") + bytes(k.id.data(), 8) + sig) + "\n" +
         "trusted comment: " + std::string(comment) + "\n" + base64_encode(global) + "\n";
}

const Key* g_key;
const Key* g_same_id;
const Key* g_other;

bool accepted(std::string_view package, const Key& key, const std::string& sig_file) {
  return !ud::check_signature(package, key.config_form, base64_encode(sig_file));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sodium_init() < 0) std::abort();
  g_key = new Key(make_key(nullptr));
  g_same_id = new Key(make_key(&g_key->id));
  g_other = new Key(make_key(nullptr));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t edit_at = static_cast<std::size_t>(data[1] << 8 | data[2]);
  const std::uint8_t edit_byte = data[3];
  const std::string_view input = cvfuzz::as_text(data + 4, size - 4);
  std::string_view parts[2];
  cvfuzz::split_nul(input, parts, 2);
  // A comment is one line of the file; minisign takes none with a line break. The signature file is
  // read as UTF-8 text, so a comment that is not UTF-8 makes no signature file to check.
  if (parts[0].find_first_of("\r\n") != std::string_view::npos || !cv::valid_utf8(parts[0])) return 0;
  const std::string comment(parts[0]);
  const std::string_view package = parts[1];
  const bool prehashed = !(flags & 1);

  const std::string sig = signature_file(*g_key, package, comment, prehashed);
  cvfuzz::expect(accepted(package, *g_key, sig), "refused a package the key signed", input);
  cvfuzz::expect(!accepted(package, *g_same_id, sig), "accepted under another key with the same id", input);
  cvfuzz::expect(!accepted(package, *g_other, sig), "accepted under another key", input);

  // Another package: one byte changed, one added, or the last one taken away.
  std::string other(package);
  switch ((flags >> 1) & 3) {
    case 0:
      if (other.empty()) return 0;
      other[edit_at % other.size()] ^= static_cast<char>(edit_byte | 1);
      break;
    case 1: other.insert(edit_at % (other.size() + 1), 1, static_cast<char>(edit_byte)); break;
    default:
      if (other.empty()) return 0;
      other.erase(edit_at % other.size(), 1);
      break;
  }
  cvfuzz::expect(!accepted(other, *g_key, sig), "accepted a package the key did not sign", input);

  // The trusted comment is signed as well.
  const std::size_t comment_at = sig.find("\ntrusted comment: ") + 18;
  std::string changed = sig;
  changed.insert(comment_at + edit_at % (comment.size() + 1), 1, edit_byte == '\n' || edit_byte == '\r' ? 'x'
                                                                                                         : static_cast<char>(edit_byte));
  cvfuzz::expect(!accepted(package, *g_key, changed), "accepted a changed trusted comment", input);

  // Any edit of the signature file's text: if it still passes, its comment line is the one signed.
  std::string edited = sig;
  edited[edit_at % edited.size()] = static_cast<char>(edit_byte);
  if (accepted(package, *g_key, edited)) {
    const std::size_t start = edited.find('\n', edited.find('\n') + 1) + 1;
    std::string_view line = std::string_view(edited).substr(start, edited.find('\n', start) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    cvfuzz::expect(line == "trusted comment: " + comment, "an edited signature passed with another comment", input);
  }
  return 0;
}
