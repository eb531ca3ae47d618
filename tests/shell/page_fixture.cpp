/*
 * Builds the pieces of an in-memory page table: Brotli streams, script hashes and the entries made
 * from them. Texts are first stored in a container the fixture owns, the entries are then made
 * from the stored copies, and table() assembles them on request.
 */
#include "page_fixture.h"

#include <brotli/encode.h>

#include "core/base64.h"
#include "core/digest.h"
#include "core/error.h"

namespace orvex::shell::test {

std::string brotli_compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  // size holds the room available going in and the length written coming out, hence the resize
  // below.
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw Error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string csp_hash(const std::string& bytes) {
  return "'sha256-" + base64_encode(sha256(bytes)) + "'";
}

FixturePage& FixturePage::add(std::string key, const std::string& bytes) {
  // stored_key is still read after more texts are added; a deque keeps such references valid when
  // it grows at the end, a vector would not.
  const std::string& stored_key = texts_.emplace_back(std::move(key));
  const std::string& stream = texts_.emplace_back(brotli_compress(bytes));
  files_.push_back({stored_key, stream});
  if (stored_key.ends_with(".js")) {
    hashes_.push_back({CspHash::Kind::Script, texts_.emplace_back(csp_hash(bytes))});
  }
  return *this;
}

FixturePage& FixturePage::add_corrupt(std::string key) {
  const std::string& stored_key = texts_.emplace_back(std::move(key));
  files_.push_back({stored_key, texts_.emplace_back("not a brotli stream")});
  return *this;
}

const PageAssetTable& FixturePage::table() {
  // The table is rebuilt on each call, so files added since the last call are included.
  table_ = PageAssetTable(files_, hashes_, documents_);
  return table_;
}

}  // namespace orvex::shell::test
