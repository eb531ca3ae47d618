/*
 * Looks up compiled-in files and unpacks them in memory, and gathers the policy hashes that go
 * with a document. Lookups scan the table in order and change nothing, while each decode works on
 * its own decoder state and buffers.
 */
#include "shell/page_assets.h"

#include <brotli/decode.h>

#include <memory>

namespace orvex::shell {

std::optional<std::string> brotli_decode(std::string_view compressed) {
  // Fixed 4096-byte windows in and out keep the decoder's working memory small; the output
  // starts at the compressed size and grows as the stream expands.
  constexpr std::size_t kChunk = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::string out;
  out.reserve(compressed.size());
  std::size_t offset = 0;
  uint8_t in_buffer[kChunk];
  uint8_t out_buffer[kChunk];
  std::size_t available_in = 0;
  const uint8_t* next_in = in_buffer;
  while (true) {
    // Refills only once the decoder has used up the window, since unread bytes would be
    // overwritten. A 10000-byte stream is fed as 4096, 4096 and 1808 bytes.
    if (available_in == 0 && offset < compressed.size()) {
      available_in = std::min(kChunk, compressed.size() - offset);
      std::copy_n(compressed.data() + offset, available_in, reinterpret_cast<char*>(in_buffer));
      offset += available_in;
      next_in = in_buffer;
    }
    std::size_t available_out = kChunk;
    uint8_t* next_out = out_buffer;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // `available_out` is what the decoder left free, so the difference is what it wrote in this
    // round, possibly nothing.
    out.append(reinterpret_cast<const char*>(out_buffer), kChunk - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the stored file is not one clean stream.
        if (available_in != 0 || offset < compressed.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The decoder asks for more but none is left; empty input ends here too.
        if (offset >= compressed.size()) return std::nullopt;  // truncated stream
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The next round offers an emptied output buffer, and input not yet consumed stays in
        // place.
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::string> PageAssetTable::get(std::string_view key) const {
  for (const PageFile& file : files_) {
    if (file.key == key) return brotli_decode(file.brotli);
  }
  return std::nullopt;
}

std::vector<CspHash> PageAssetTable::hashes_for(std::string_view document_key) const {
  // A document key without an entry still gets the shared script hashes.
  std::vector<CspHash> hashes(script_hashes_.begin(), script_hashes_.end());
  for (const DocumentHashes& document : documents_) {
    if (document.key == document_key) {
      hashes.insert(hashes.end(), document.hashes.begin(), document.hashes.end());
    }
  }
  return hashes;
}

}  // namespace orvex::shell
