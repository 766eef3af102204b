/*
 * Checks an update package against a signature file, using a public-key file, where each file
 * arrives wrapped in one more layer of base64. check_with decodes each input with
 * base64_to_string, parses the key file and then the signature file, and calls verify_with.
 * verify_with checks the signature over the package bytes, or over their digest for prehashed
 * signatures, and then a global signature over signature and trusted comment. verify_and_drop runs
 * this and removes the version's cached download files when any step fails. base64_decode_strict
 * and utf8_error refuse any input that could be read in more than one way.
 */
#include "cv/update/verify.hpp"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "cv/core/quote.hpp"

namespace cv::update_download {
namespace {

// Unicode White_Space code points, as UTF-8 sequences, for trimming the ends of key and signature.
bool white_space_at(std::string_view s, size_t i, size_t& len) {
  // Each entry is matched as a whole byte sequence starting at i, and len tells the caller how
  // many bytes to drop.
  static constexpr std::array<std::string_view, 19> multi = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
      "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
      "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  unsigned char c = static_cast<unsigned char>(s[i]);
  // A space or a byte from 0x09 to 0x0d counts as one-byte white space.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
    len = 1;
    return true;
  }
  for (auto w : multi) {
    if (s.substr(i, w.size()) == w) {
      len = w.size();
      return true;
    }
  }
  return false;
}

// Tries sequences of length 1 to 3 that end exactly at end. The got == l test matches a longer
// sequence only when it starts exactly at end - l, so a three-byte sequence is found at l = 3.
bool white_space_ending_at(std::string_view s, size_t end, size_t& len) {
  for (size_t l = 1; l <= 3 && l <= end; ++l) {
    size_t got = 0;
    if (white_space_at(s, end - l, got) && got == l) {
      len = l;
      return true;
    }
  }
  return false;
}

// Only the two ends are trimmed; white space inside the text is left for the strict base64 decoder
// to refuse.
std::string_view trim_unicode(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && white_space_at(s, 0, len)) s.remove_prefix(len);
  while (!s.empty() && white_space_ending_at(s, s.size(), len)) s.remove_suffix(len);
  return s;
}

// Only the standard alphabet is known; "-", "_" and "=" give -1.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string invalid_symbol(unsigned char byte, size_t offset) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// sodium_init runs once for all callers. If it fails, the exception leaves call_once unmarked, so
// a later call tries again.
void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
  });
}

constexpr const char* kBadEncoding = "Invalid encoding in minisign data";
constexpr const char* kVerifyFailed = "The signature verification failed";
constexpr const char* kUnexpectedAlg = "Unexpected signature algorithm";
constexpr const char* kOtherKey = "The signature was created with a different key than the one provided";
constexpr const char* kUnsupportedAlg = "This signature algorithm is not supported by this implementation";

// A final "\r" is dropped from each line. Empty lines inside the text are kept and counted, so
// "a\n\nb" has three lines while "a\nb\n\n" has two.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Trailing empty lines carry nothing; a file normally ends with a line feed.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Only spaces and tabs are trimmed, since this applies to single lines already split.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// key_id is compared with the signature's own id before any cryptographic check.
struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// prehashed marks the algorithm whose signature covers the package's digest instead of its bytes.
struct Signature {
  bool prehashed = false;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_sig{};
};

// A public-key file: an untrusted comment line, then base64 of "Ed" + key id + key.
Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = split_lines(text);
  // There must be exactly two lines once trailing empty ones are dropped. The length is checked
  // before the algorithm, so a wrong-size key is an encoding error, not an algorithm error.
  if (lines.size() != 2 || !starts_with(lines[0], "untrusted comment:")) return Err{kBadEncoding};
  auto raw = base64_decode_strict(trim_ascii(lines[1]));
  if (!raw.ok()) return Err{kBadEncoding};
  const auto& bytes = raw.value();
  if (bytes.size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES) return Err{kBadEncoding};
  if (bytes.compare(0, 2, "Ed") != 0) return Err{kUnexpectedAlg};
  PublicKey pk;
  std::memcpy(pk.key_id.data(), bytes.data() + 2, 8);
  std::memcpy(pk.key.data(), bytes.data() + 10, pk.key.size());
  return pk;
}

// A signature file: untrusted comment, base64 of algorithm + key id + signature, the trusted
// comment, base64 of the global signature over signature and trusted comment.
Result<Signature> parse_signature(std::string_view text) {
  auto lines = split_lines(text);
  // There must be exactly four lines. The trusted comment is kept exactly as written after its
  // prefix, without trimming, because those bytes are covered by the global signature.
  if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment:")) return Err{kBadEncoding};
  auto raw = base64_decode_strict(trim_ascii(lines[1]));
  if (!raw.ok() || raw.value().size() != 2 + 8 + crypto_sign_BYTES) return Err{kBadEncoding};
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!starts_with(lines[2], kTrusted)) return Err{kBadEncoding};
  auto global = base64_decode_strict(trim_ascii(lines[3]));
  if (!global.ok() || global.value().size() != crypto_sign_BYTES) return Err{kBadEncoding};
  const auto& bytes = raw.value();
  Signature sig;
  // "ED" marks a prehashed signature and "Ed" one over the bytes; any other pair is refused as
  // unsupported.
  if (bytes.compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (bytes.compare(0, 2, "Ed") != 0) {
    return Err{kUnsupportedAlg};
  }
  std::memcpy(sig.key_id.data(), bytes.data() + 2, 8);
  std::memcpy(sig.sig.data(), bytes.data() + 10, sig.sig.size());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_sig.data(), global.value().data(), sig.global_sig.size());
  return sig;
}

// Checks the signature over `signed_bytes` (the package, or its digest for a prehashed signature)
// and the global signature over signature and trusted comment.
std::optional<std::string> verify_signed(const PublicKey& pk, const Signature& sig, std::string_view signed_bytes) {
  // The key id check comes first, so a signature from another key is reported as such rather than
  // as a failed check. Both signature failures give the same text.
  sodium_ready();
  if (pk.key_id != sig.key_id) return std::string(kOtherKey);
  if (crypto_sign_verify_detached(sig.sig.data(), reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                                  signed_bytes.size(), pk.key.data()) != 0) {
    return std::string(kVerifyFailed);
  }
  // The global signature covers the raw signature bytes followed by the trusted comment. An edited
  // comment therefore fails here even when the package signature is good.
  std::string global(reinterpret_cast<const char*>(sig.sig.data()), sig.sig.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_sig.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), pk.key.data()) != 0) {
    return std::string(kVerifyFailed);
  }
  return std::nullopt;
}

std::string_view digest_view(const SealedPackage::Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// For a prehashed signature the digest is computed here with the same unkeyed hash and size that
// PackageBuilder uses, so a buffer and a sealed package with the same bytes verify alike.
std::optional<std::string> verify_with(const PublicKey& pk, const Signature& sig, std::string_view package) {
  if (!sig.prehashed) return verify_signed(pk, sig, package);
  sodium_ready();
  SealedPackage::Digest digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(package.data()),
                     package.size(), nullptr, 0);
  return verify_signed(pk, sig, digest_view(digest));
}

std::optional<std::string> verify_with(const PublicKey& pk, const Signature& sig, const SealedPackage& package) {
  // A sealed package already carries the digest computed while it was built, so no pass over its
  // bytes is needed.
  if (sig.prehashed) return verify_signed(pk, sig, digest_view(package.digest()));
  // A legacy signature signs the bytes themselves: checked where they lie, never copied.
  const PackageMap mapped = package.map();
  // A mapping failure is returned as the verification error text.
  if (mapped.error() != 0) return os_error(mapped.error());
  return verify_signed(pk, sig, mapped.bytes());
}

// The key is read completely before the signature is looked at, so a faulty key is what gets
// reported when both are faulty.
template <class Package>
std::optional<MinisignFault> check_with(const Package& package, std::string_view pubkey_b64,
                                        std::string_view signature_b64) {
  // Each fault is tagged with its stage (key, signature or verify) so the caller can tell which
  // input was at fault. Base64 and UTF-8 errors pass through without the parse prefixes.
  auto key_text = base64_to_string(pubkey_b64);
  if (!key_text.ok()) return MinisignFault{MinisignStage::key, key_text.error()};
  auto key = parse_public_key(key_text.value());
  if (!key.ok()) return MinisignFault{MinisignStage::key, "公钥无法解析：" + key.error()};
  auto sig_text = base64_to_string(signature_b64);
  if (!sig_text.ok()) return MinisignFault{MinisignStage::signature, sig_text.error()};
  auto sig = parse_signature(sig_text.value());
  if (!sig.ok()) return MinisignFault{MinisignStage::signature, "签名无法解析：" + sig.error()};
  if (auto bad = verify_with(key.value(), sig.value(), package)) {
    return MinisignFault{MinisignStage::verify, "更新包签名校验失败：" + *bad};
  }
  return std::nullopt;
}

template <class Package>
std::optional<std::string> verify_and_drop(const Package& package, const std::filesystem::path& cache_dir,
                                           const PackageSpec& spec) {
  // Only a failure deletes anything; a good package leaves the cache as it is.
  auto fault = check_with(package, spec.pubkey, spec.signature);
  if (!fault) return std::nullopt;
  // A package that fails must never be resumed or reused.
  ::unlink((cache_dir / (spec.version + ".part")).c_str());
  ::unlink((cache_dir / (spec.version + ".ready")).c_str());
  return fault->text;
}

}  // namespace

// Example: "QQ==" has 2 data symbols, remainder 2 and padding 2, and decodes to one byte. Q is 16,
// so acc = 16 << 6 | 16 = 1040 over 12 bits, the byte is 1040 >> 4 = 65, and the 4 leftover bits
// are 0. "QR==" fails the leftover check, "QQ" fails the padding check, and "" decodes to "".
Result<std::string> base64_decode_strict(std::string_view s) {
  // Padding is only the run of "=" at the very end; an "=" anywhere else is a stray symbol.
  size_t data_len = s.size();
  while (data_len > 0 && s[data_len - 1] == '=') --data_len;
  for (size_t i = 0; i < data_len; ++i) {
    if (b64_value(static_cast<unsigned char>(s[i])) < 0) return Err{invalid_symbol(static_cast<unsigned char>(s[i]), i)};
  }
  size_t pad = s.size() - data_len;
  size_t rem = data_len % 4;
  // One leftover symbol holds only 6 bits, too few for a byte, so no padding can make that length
  // valid.
  if (rem == 1) return Err{"Invalid input length: " + std::to_string(data_len)};
  // Padding must fill the last group to exactly 4 symbols: remainder 2 needs "==", 3 needs "=", 0
  // needs none.
  if (pad != (4 - rem) % 4) return Err{"Invalid padding"};

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    // acc keeps growing and loses its old high bits, but only its low bits are read: each byte is
    // the 8 bits just above the bits still unused.
    acc = (acc << 6) | static_cast<uint32_t>(b64_value(static_cast<unsigned char>(s[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits left over after the last whole byte must be zero, or two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Err{"Invalid last symbol " + std::to_string(static_cast<unsigned char>(s[data_len - 1])) + ", offset " +
               std::to_string(data_len - 1) + "."};
  }
  return out;
}

// Returns nullopt for valid UTF-8, otherwise a message with the start index of the first bad
// sequence. Lead bytes 0x80 to 0xc1 and above 0xf4 are refused outright. The limits on the second
// byte refuse overlong forms, surrogates and values past U+10FFFF.
std::optional<std::string> utf8_error(std::string_view b) {
  auto cont = [](unsigned char c) { return (c & 0xc0) == 0x80; };
  size_t i = 0;
  const size_t n = b.size();
  auto incomplete = [&](size_t at) { return "incomplete utf-8 byte sequence from index " + std::to_string(at); };
  auto invalid = [&](size_t len, size_t at) {
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(at);
  };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t width = (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
    if (width == 0) return invalid(1, i);
    // Input that ends inside a sequence is reported as incomplete rather than invalid, with the
    // index of its lead byte.
    if (i + 1 >= n) return incomplete(i);
    unsigned char c1 = static_cast<unsigned char>(b[i + 1]);
    bool second_ok;
    if (width == 2) {
      second_ok = cont(c1);
    } else if (width == 3) {
      second_ok = (c == 0xe0) ? (c1 >= 0xa0 && c1 <= 0xbf) : (c == 0xed) ? (c1 >= 0x80 && c1 <= 0x9f) : cont(c1);
    } else {
      second_ok = (c == 0xf0) ? (c1 >= 0x90 && c1 <= 0xbf) : (c == 0xf4) ? (c1 >= 0x80 && c1 <= 0x8f) : cont(c1);
    }
    if (!second_ok) return invalid(1, i);
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete(i);
      // k is the number of bytes before the bad continuation byte.
      if (!cont(static_cast<unsigned char>(b[i + k]))) return invalid(k, i);
    }
    i += width;
  }
  return std::nullopt;
}

// The text is trimmed of white space at both ends, decoded strictly, and must decode to valid
// UTF-8, since the key and signature files are themselves text.
Result<std::string> base64_to_string(std::string_view text) {
  auto decoded = base64_decode_strict(trim_unicode(text));
  if (!decoded.ok()) return Err{"base64 解码失败：" + decoded.error()};
  if (auto bad = utf8_error(decoded.value())) return Err{"不是 UTF-8 文本：" + *bad};
  return std::move(decoded.value());
}

std::optional<MinisignFault> check_signature(std::string_view package, std::string_view pubkey_b64,
                                             std::string_view signature_b64) {
  return check_with(package, pubkey_b64, signature_b64);
}

// Both overloads share verify_and_drop. The sealed-package overload checks bytes where they lie,
// or uses the stored digest.
std::optional<std::string> verify(std::string_view package, const std::filesystem::path& cache_dir,
                                  const PackageSpec& spec) {
  return verify_and_drop(package, cache_dir, spec);
}

std::optional<std::string> verify(const SealedPackage& package, const std::filesystem::path& cache_dir,
                                  const PackageSpec& spec) {
  return verify_and_drop(package, cache_dir, spec);
}

}  // namespace cv::update_download
