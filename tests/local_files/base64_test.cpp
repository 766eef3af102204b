/*
 * Tests the local-files base64 codec and the save-name helper. base64_decode returns either the
 * bytes or a Failure whose text names the first byte outside the alphabet. base64_encode writes
 * standard padded output, and a round trip through both returns the input. suggested_file_name
 * keeps only the last path component of a name.
 */
#include <gtest/gtest.h>

#include "cv/local_files/base64.hpp"
#include "cv/local_files/pickers.hpp"

using namespace cv::local_files;

namespace {

struct DecodeCase {
  std::string text;
  std::string bytes;
};

TEST(LocalFilesBase64, LenientDecodeAcceptsWhatTheDownloadsSend) {
  // Whitespace is skipped and decoding stops at the first '='. A single leftover character gives
  // no byte ("Q" gives nothing), and unused low bits are dropped ("QR==" gives "A").
  const DecodeCase cases[] = {
      {"QUJD", "ABC"},           {"QUI=", "AB"},        {"QQ", "A"},
      {"QQ==", "A"},             {"Q", ""},             {"", ""},
      {"QU JD", "ABC"},          {"Q\tU\r\nJ\fD", "ABC"}, {"QUJD\nREVG", "ABCDEF"},
      {"QQ==QUJD", "A"},         {"=QUJD", ""},         {"QUJD=!!", "ABC"},
      {"QR==", "A"},             {"////", "\xFF\xFF\xFF"}, {"=", ""},
      {"AAECAwQFBgcICQ==", std::string("\0\1\2\3\4\5\6\7\x08\x09", 10)},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(failed(r)) << c.text << ": " << std::get<Failure>(r).text;
    EXPECT_EQ(std::get<std::string>(r), c.bytes) << c.text;
  }
}

TEST(LocalFilesBase64, FirstForeignByteIsNamedInTheError) {
  // A foreign byte is shown as the code point of the same value: 0xE4 appears as U+00E4, encoded
  // as C3 A4. Vertical tab is not skipped as whitespace.
  const DecodeCase cases[] = {
      {"QU-D", "非法的 base64 字符：-"},
      {"QU_D", "非法的 base64 字符：_"},
      {"QUJD\v", "非法的 base64 字符：\v"},
      {"\xE4\xB8\xAD", "非法的 base64 字符：\xC3\xA4"},  // 中: its first byte shows as U+00E4
      {"QU\x01_", "非法的 base64 字符：\x01"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_TRUE(failed(r)) << c.text;
    EXPECT_EQ(std::get<Failure>(r).text, c.bytes);
  }
}

TEST(LocalFilesBase64, EncodeIsStandardPaddedAndRoundTrips) {
  const DecodeCase cases[] = {{"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"},
                              {"\xFF\xFE\xFD\xFC", "//79/A=="}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.text), c.bytes);
  std::string all;
  // Multiples of 7 cover all 256 byte values; the 769 bytes leave one byte in the last group, so
  // the encoding ends in "==".
  for (int i = 0; i < 256 * 3 + 1; ++i) all += static_cast<char>(i * 7);
  EXPECT_EQ(std::get<std::string>(base64_decode(base64_encode(all))), all);
}

TEST(LocalFilesSaveName, KeepsOnlyTheLastComponent) {
  // ".." and "dir/.." leave no usable component, which gives an empty name.
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"}, {"../../.bashrc", ".bashrc"}, {"/etc/passwd", "passwd"},
      {"a/b/", "b"},                {"..", ""},                   {"", ""},
      {"dir/..", ""},               {"名字 1.txt", "名字 1.txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(suggested_file_name(in), out) << in;
}

}  // namespace
