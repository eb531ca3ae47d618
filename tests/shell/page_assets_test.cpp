/*
 * Checks Brotli decoding and the lookup table over the compressed page files. brotli_compress
 * makes the streams, and brotli_decode must give back the same bytes, or nothing for a damaged
 * stream. PageAssetTable is then built over such streams and asked by key for contents and for
 * hashes.
 */
#include "shell/page_assets.h"

#include <gtest/gtest.h>

#include <random>

#include "page_fixture.h"

namespace orvex::shell {
namespace {

using test::brotli_compress;

std::string random_text(std::size_t size) {
  // The fixed seed gives the same bytes on each run, and random bytes hardly compress, so the
  // stream stays about as long as the text.
  std::mt19937 engine(7);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(engine() & 0xFF);
  return text;
}

TEST(BrotliDecode, RoundTripsEmptySmallAndMultiChunkFiles) {
  // 300,000 equal letters pack into a very short stream, so the output size cannot be guessed from
  // the input size.
  for (const std::string& original :
       {std::string(), std::string("<!doctype html><p>hi</p>"), random_text(50'000),
        std::string(300'000, 'a')}) {
    std::optional<std::string> decoded = brotli_decode(brotli_compress(original));
    ASSERT_TRUE(decoded.has_value()) << original.size();
    EXPECT_EQ(*decoded, original);
  }
}

TEST(BrotliDecode, RefusesBrokenStreams) {
  std::string stream = brotli_compress(random_text(20'000));
  EXPECT_FALSE(brotli_decode(stream.substr(0, stream.size() / 2)));  // truncated
  EXPECT_FALSE(brotli_decode(stream + "extra"));                     // bytes after the end
  EXPECT_FALSE(brotli_decode("not brotli at all"));
}

TEST(PageAssetTable, LooksUpExactKeysAndCombinesDocumentHashes) {
  static const std::string index = brotli_compress("<html></html>");
  static const std::string broken = "garbage";
  const PageFile files[] = {{"/index.html", index}, {"/broken.js", broken}};
  const CspHash scripts[] = {{CspHash::Kind::Script, "'sha256-a'"}, {CspHash::Kind::Script, "'sha256-b'"}};
  const CspHash own[] = {{CspHash::Kind::Script, "'sha256-inline'"}};
  const DocumentHashes documents[] = {{"/index.html", own}};
  PageAssetTable table(files, scripts, documents);

  EXPECT_EQ(table.get("/index.html"), "<html></html>");
  EXPECT_FALSE(table.get("/INDEX.html"));
  EXPECT_FALSE(table.get("index.html"));
  EXPECT_FALSE(table.get("/broken.js"));  // a stream that does not decode counts as absent

  std::vector<CspHash> hashes = table.hashes_for("/index.html");
  // The two script hashes shared by the page come first, then the document's own one: 2 + 1 = 3. A
  // document without an entry gets just the shared two.
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(hashes[0].value, "'sha256-a'");
  EXPECT_EQ(hashes[2].value, "'sha256-inline'");
  EXPECT_EQ(table.hashes_for("/other.html").size(), 2u);
}

}  // namespace
}  // namespace orvex::shell
