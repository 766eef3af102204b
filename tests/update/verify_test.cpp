/*
 * Tests the update package checks: strict base64 decoding of configured texts with exact error
 * messages, UTF-8 validation that names the faulty sequence's length and start index, and
 * signature verification of a package given either as a string or as sealed memory. The Verify
 * fixture creates two key pairs and one package once per suite, then signs the package with the
 * release key in current and legacy form and with the other key in current form. Before every test
 * it puts a partial and a ready file for version 1.2.3 in a fresh cache folder. An accepted
 * package leaves both files alone, and every rejection must delete both.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "cv/update/verify.hpp"
#include "support.hpp"

namespace {
using namespace cvtest;
using cv::update_download::base64_to_string;
using cv::update_download::PackageSpec;
using cv::update_download::utf8_error;
using cv::update_download::verify;

// One decoding case: `ok` says whether the result must hold a value or an error, and so which of
// the two `expect` is compared with.
struct B64Case {
  const char* name;
  std::string input;
  std::string expect;  // decoded text, or the complete error text
  bool ok;
};

// Blanks, multibyte Unicode ones included, are trimmed only at the ends. Inside the text, any
// character outside the alphabet is an error that gives its byte value and zero-based offset, for
// example the line feed (10) at offset 4 in "aGVs\nbG8=". The decoded bytes must also be UTF-8,
// and that failure comes back through the same result.
TEST(Base64ToString, DecodesStrictlyWithExactErrors) {
  const B64Case cases[] = {
      {"plain", "aGVsbG8=", "hello", true},
      {"blanks and line feed around", "  aGVsbG8=\n", "hello", true},
      {"unicode blanks around", "\xe3\x80\x80" "aGk=\xc2\xa0", "hi", true},
      {"empty", "", "", true},
      {"line break inside", "aGVs\nbG8=", "base64 解码失败：Invalid symbol 10, offset 4.", false},
      {"foreign symbol", "aGV*bG8=", "base64 解码失败：Invalid symbol 42, offset 3.", false},
      {"padding in the middle", "aG=sbG8=", "base64 解码失败：Invalid symbol 61, offset 2.", false},
      {"missing padding", "aGVsbG8", "base64 解码失败：Invalid padding", false},
      {"too much padding", "aGk==", "base64 解码失败：Invalid padding", false},
      {"dangling symbol", "aGVsb", "base64 解码失败：Invalid input length: 5", false},
      {"non-zero trailing bits", "aGl=", "base64 解码失败：Invalid last symbol 108, offset 2.", false},
      {"not utf-8", "/w==", "不是 UTF-8 文本：invalid utf-8 sequence of 1 bytes from index 0", false},
      {"cut utf-8", "aOS4", "不是 UTF-8 文本：incomplete utf-8 byte sequence from index 1", false},
  };
  for (const auto& c : cases) {
    auto got = base64_to_string(c.input);
    // ASSERT stops at the first case whose outcome differs, so the next line only reads the side
    // that the result actually holds.
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? got.value() : got.error(), c.expect) << c.name;
  }
}

// A sequence broken before the text ends counts its bytes from the lead byte, so "a\xe4\xb8b" is
// two bytes from index 1. A sequence cut off by the end of the input is reported as incomplete
// instead. Surrogates and overlong forms fail at their first byte as one-byte sequences.
TEST(Base64ToString, Utf8FaultsNameLengthAndIndex) {
  const std::pair<std::string, const char*> cases[] = {
      {"ok \xe4\xb8\xad", nullptr},
      {"a\xe4\xb8" "b", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"ab\xf0\x9f\x98" "c", "invalid utf-8 sequence of 3 bytes from index 2"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"xyz\xf0\x9f", "incomplete utf-8 byte sequence from index 3"},
  };
  for (const auto& [bytes, expect] : cases) {
    auto got = utf8_error(bytes);
    // A null expectation marks text that must pass, so utf8_error must answer nothing for it.
    if (!expect) {
      EXPECT_FALSE(got) << bytes;
    } else {
      ASSERT_TRUE(got) << bytes;
      EXPECT_EQ(*got, expect);
    }
  }
}

// The keys, package and signatures are static: they are made once for the whole suite and freed in
// TearDownTestSuite. Only the cache TempDir is made anew for each test.
class Verify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_dir = new TempDir();
    release = new KeyPair(keys_dir->path, "release");
    other = new KeyPair(keys_dir->path, "other");
    package = package_bytes(100'000);
    spit(keys_dir->path / "pkg", package);
    current_sig = release->sign(keys_dir->path / "pkg");
    legacy_sig = release->sign(keys_dir->path / "pkg", true);
    other_sig = other->sign(keys_dir->path / "pkg");
  }
  static void TearDownTestSuite() {
    delete release;
    delete other;
    delete keys_dir;
  }
  // Runs before each test, and RejectsAndClearsTheCache calls it again before each case, because
  // every rejected verify deletes both files.
  void SetUp() override {
    spit(cache / "1.2.3.part", "partial");
    spit(cache / "1.2.3.ready", "ready");
  }
  // The tests only vary the signature and the key; the second field is not exercised here.
  PackageSpec spec(std::string sig, std::string key) { return PackageSpec{"1.2.3", "unused", std::move(sig), std::move(key)}; }
  bool cache_files_present() { return fs::exists(cache / "1.2.3.part") && fs::exists(cache / "1.2.3.ready"); }
  bool cache_files_gone() { return !fs::exists(cache / "1.2.3.part") && !fs::exists(cache / "1.2.3.ready"); }

  static inline TempDir* keys_dir;
  static inline KeyPair* release;
  static inline KeyPair* other;
  static inline std::string package, current_sig, legacy_sig, other_sig;
  TempDir cache;
};

// verify answers nullopt on success and an error text otherwise.
TEST_F(Verify, AcceptsCurrentAndLegacySignaturesAndKeepsFiles) {
  EXPECT_EQ(verify(package, cache.path, spec(current_sig, release->pubkey_b64)), std::nullopt);
  EXPECT_TRUE(cache_files_present());
  EXPECT_EQ(verify(package, cache.path, spec(legacy_sig, release->pubkey_b64)), std::nullopt);
  // The same package read from a file into sealed memory: its digest, or its bytes whole.
  EXPECT_EQ(verify(sealed(package), cache.path, spec(current_sig, release->pubkey_b64)), std::nullopt);
  EXPECT_EQ(verify(sealed(package), cache.path, spec(legacy_sig, release->pubkey_b64)), std::nullopt);
  // Surrounding blanks and a final line feed of the configured texts do not matter.
  EXPECT_EQ(verify(package, cache.path, spec(" " + current_sig + "\n", release->pubkey_b64 + "\n")), std::nullopt);
  // Five successful checks in a row still leave both cache files in place.
  EXPECT_TRUE(cache_files_present());
}

// Resident anonymous memory of this process in KiB: heap and copies, not the pages of a mapped
// package (those are the memfd's).
std::uint64_t anon_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line has the form "RssAnon:   1234 kB". substr(8) drops the label, and stoull skips the
    // leading blanks and stops at " kB".
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8));
  }
  // Returning 0 after recording the failure lets the caller go on instead of throwing.
  ADD_FAILURE() << "no RssAnon in /proc/self/status";
  return 0;
}

// The highest anonymous memory seen while `work` runs, sampled by a thread of its own.
template <class Work>
std::uint64_t peak_anon_kib_during(Work&& work) {
  std::atomic<bool> done{false};
  // Starts at the current value, so a peak exists even if the sampler never gets a turn.
  std::atomic<std::uint64_t> peak{anon_kib()};
  std::thread sampler([&] {
    while (!done) {
      const std::uint64_t now = anon_kib();
      // Only the sampler thread writes peak, so a plain compare and store is enough.
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  work();
  done = true;
  sampler.join();
  // One last sample after the join covers growth during the millisecond the sampler may have slept
  // through.
  return std::max<std::uint64_t>(peak, anon_kib());
}

// A legacy signature covers the bytes themselves; checking it must not cost a second package in
// memory. The package stays alive throughout, so no freed block can hide a copy.
TEST_F(Verify, LegacySignatureIsCheckedWithoutACopyOfThePackage) {
  // The size is 32 MiB plus 17 bytes, or 32768 KiB. The bound below is a quarter of that, 8192
  // KiB, so a full copy would go over it four times.
  const std::uint64_t size = (32u << 20) + 17;
  const std::string big = package_bytes(size);
  spit(keys_dir->path / "big", big);
  const std::string sig = release->sign(keys_dir->path / "big", true);
  const auto package = sealed(big);
  // The baseline is taken after the package is sealed, so only what verify itself allocates
  // counts.
  const std::uint64_t before = anon_kib();
  // Starting from a non-empty value means a nullopt result can only come from verify having run.
  std::optional<std::string> result = std::string("not run");
  const std::uint64_t peak =
      peak_anon_kib_during([&] { result = verify(package, cache.path, spec(sig, release->pubkey_b64)); });
  EXPECT_EQ(result, std::nullopt);
  EXPECT_LT(peak - before, size / 1024 / 4) << "a copy would add " << size / 1024 << " KiB";
}

// Any rejection, whether from decoding, parsing or the signature check, must delete both cache
// files, for string packages and sealed ones alike.
TEST_F(Verify, RejectsAndClearsTheCache) {
  std::string flipped = package;
  flipped[50'000] ^= 0x01;
  // Decoding the configured signature gives the text whose trusted-comment line is edited below.
  std::string sig_text = base64_to_string(current_sig).value();
  // A changed trusted comment breaks the global signature only.
  std::string other_comment = sig_text;
  // 18 is the length of "\ntrusted comment: ", so the first 9 characters of the comment are
  // overwritten and the length stays the same.
  other_comment.replace(other_comment.find("\ntrusted comment: ") + 18, 9, "tampered!");
  std::string key_with_break = release->pubkey_b64;
  key_with_break.insert(60, "\n");
  // 120 symbols is a multiple of four, so the cut signature still decodes and the parser rejects
  // it. 122 symbols leaves a partial group, so decoding fails. When both key and signature are
  // faulty, the key is checked and reported first.
  struct Case {
    const char* name;
    std::string bytes, sig, key, expect;
  } cases[] = {
      {"flipped byte", flipped, current_sig, release->pubkey_b64, "更新包签名校验失败：The signature verification failed"},
      {"flipped byte, legacy", flipped, legacy_sig, release->pubkey_b64,
       "更新包签名校验失败：The signature verification failed"},
      {"other key", package, other_sig, release->pubkey_b64,
       "更新包签名校验失败：The signature was created with a different key than the one provided"},
      {"trusted comment changed", package, b64(other_comment), release->pubkey_b64,
       "更新包签名校验失败：The signature verification failed"},
      {"truncated signature", package, current_sig.substr(0, 120), release->pubkey_b64,
       "签名无法解析：Invalid encoding in minisign data"},
      {"signature cut mid-symbol", package, current_sig.substr(0, 122), release->pubkey_b64,
       "base64 解码失败：Invalid padding"},
      {"empty key", package, current_sig, "", "公钥无法解析：Invalid encoding in minisign data"},
      {"line break inside the key", package, current_sig, key_with_break,
       "base64 解码失败：Invalid symbol 10, offset 60."},
      {"faulty key and signature: the key is reported", package, "###", "", "公钥无法解析：Invalid encoding in minisign data"},
  };
  // Each case runs on both package forms, and both must give exactly the same message.
  for (const auto& c : cases) {
    for (bool from_file : {false, true}) {
      // Refills the cache files that the previous rejection deleted.
      SetUp();
      auto got = from_file ? verify(sealed(c.bytes), cache.path, spec(c.sig, c.key))
                           : verify(c.bytes, cache.path, spec(c.sig, c.key));
      ASSERT_TRUE(got) << c.name << (from_file ? ", sealed" : "");
      EXPECT_EQ(*got, c.expect) << c.name << (from_file ? ", sealed" : "");
      EXPECT_TRUE(cache_files_gone()) << c.name;
    }
  }
}

TEST_F(Verify, KeyOfAnotherAlgorithmOrSignatureOfUnknownAlgorithm) {
  std::string pub = slurp(release->pub);
  auto nl = pub.find('\n');
  // "RW" starts base64 of "Ed"; "RX" gives another algorithm tag.
  std::string bad_pub = pub;
  // nl + 2 points into the second symbol of the key line, which follows the first line feed, so
  // the decoded algorithm tag changes while the base64 stays valid.
  bad_pub[nl + 2] = 'X';
  auto got = verify(package, cache.path, spec(current_sig, b64(bad_pub)));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "公钥无法解析：Unexpected signature algorithm");

  std::string sig = base64_to_string(current_sig).value();
  auto sl = sig.find('\n');
  std::string bad_sig = sig;
  // The signature gets the same edit, but its parser reports an unsupported algorithm, a message
  // different from the key's.
  bad_sig[sl + 2] = 'X';
  got = verify(package, cache.path, spec(b64(bad_sig), release->pubkey_b64));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "签名无法解析：This signature algorithm is not supported by this implementation");
}

}  // namespace
