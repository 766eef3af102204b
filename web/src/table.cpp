/*
 * Decompresses Brotli data stored in an embedded file table. read_embedded_file looks the path up
 * with find_entry and hands the entry's value to brotli_decode, which streams it through fixed
 * 4096-byte buffers into a growing vector. A missing entry, a decoder that can't be created,
 * corrupt data or a truncated stream all give std::nullopt.
 */
#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "cv/web/embedded.hpp"

namespace cv::web {

std::optional<std::vector<std::uint8_t>> brotli_decode(Bytes compressed) {
  // The deleter frees the decoder on every return path, including the early failures.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;

  // The stream goes through two small fixed buffers so memory stays flat whatever the file size.
  constexpr std::size_t kChunk = 4096;
  std::uint8_t in_buf[kChunk];
  std::uint8_t out_buf[kChunk];
  std::vector<std::uint8_t> out;
  out.reserve(compressed.size());

  std::size_t pos = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in_buf;
  for (;;) {
    // Refill only once the decoder has used up the previous chunk; it advances next_in and
    // avail_in itself, so unread bytes stay in place.
    if (avail_in == 0 && pos < compressed.size()) {
      avail_in = std::min(kChunk, compressed.size() - pos);
      std::copy_n(compressed.data() + pos, avail_in, in_buf);
      pos += avail_in;
      next_in = in_buf;
    }
    std::size_t avail_out = kChunk;
    std::uint8_t* next_out = out_buf;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Append whatever this call wrote before acting on its result, so output from the final call
    // is kept on success.
    out.insert(out.end(), out_buf, next_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (pos == compressed.size()) return std::nullopt;  // stream ends early
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> read_embedded_file(const EmbeddedFileTable& table,
                                                            std::string_view path) {
  const auto* e = find_entry(table.files, path);
  if (!e) return std::nullopt;
  return brotli_decode(e->value);
}

}  // namespace cv::web
