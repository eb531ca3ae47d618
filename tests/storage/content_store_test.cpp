/*
 * Exercises a store that files bytes under a kind and the SHA-256 digest of their content. Putting
 * returns the digest, and getting takes it back, reads the file it names and hashes the content
 * again before handing it out. Several tests change files behind the store's back to show that
 * reads notice damage and that a later put mends it. The rest cover refused names, simultaneous
 * writers and the path rule by itself.
 */
#include "storage/content_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/digest.h"
#include "core/error.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvex::storage {
namespace {

// Written out instead of computed, so the tests pin the hash function as well as the layout.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kHelloDigest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

using test::error_chain;
using test::names_in;
using test::slurp;
using test::spit;

// `store_` is built from `tmp_`, so their order matters. Building it creates no folder; the
// refusal test relies on that.
class ContentStoreTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  ContentStore store_{tmp_ / "store"};
};

TEST_F(ContentStoreTest, RoundTripUnderTheDigestLayout) {
  EXPECT_EQ(store_.put_bytes("blobs", "hello"), kHelloDigest);
  std::filesystem::path path = tmp_ / "store" / "blobs" / "2c" / kHelloDigest;
  EXPECT_EQ(store_.path_for("blobs", kHelloDigest), path);
  EXPECT_EQ(slurp(path), "hello");
  EXPECT_EQ(store_.get_bytes("blobs", kHelloDigest), "hello");
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{kHelloDigest}) << "no temporary file stays";

  EXPECT_EQ(store_.put_bytes("report_bundles", ""), kEmptyDigest);
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp_ / "store" / "report_bundles" / "e3" / kEmptyDigest));
  EXPECT_EQ(store_.get_bytes("report_bundles", kEmptyDigest), "");

  // Binary bytes survive, and an upper-case digest reads the same file.
  std::string binary("\0\xff\x01zz", 5);
  // `binary` begins with a zero byte and was built with an explicit length of 5; without it the
  // string would have ended up empty.
  std::string digest = store_.put_bytes("previews", binary);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(store_.get_bytes("previews", upper), binary);
}

TEST_F(ContentStoreTest, SameBytesTwiceStoreOnce) {
  std::string first = store_.put_bytes("traces", "payload");
  std::filesystem::path path = store_.path_for("traces", first);
  auto written = std::filesystem::last_write_time(path);
  // Lets the clock move on, so that a second write of the file would show as a different
  // modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(store_.put_bytes("traces", "payload"), first);
  EXPECT_EQ(std::filesystem::last_write_time(path), written);
}

TEST_F(ContentStoreTest, BadKindsAndDigestsAreRefusedBeforeAnyFileIsTouched) {
  for (const char* kind : {"blob", "Blobs", "", "../blobs", "blobs/x"}) {
    EXPECT_EQ(error_chain([&] { store_.put_bytes(kind, "x"); }), std::string("unsupported content store kind: ") + kind);
    EXPECT_EQ(error_chain([&] { store_.get_bytes(kind, kHelloDigest); }), std::string("unsupported content store kind: ") + kind);
  }
  std::string good = kHelloDigest;
  // Lengths are 63, 65, 64, 64 and 0. The two of 64 characters fail on their content: one ends in
  // `g`, the other starts with `../`, which must not reach a path.
  for (const std::string& digest : {good.substr(1), good + "0", good.substr(1) + "g", std::string("../") + good.substr(3),
                                    std::string()}) {
    EXPECT_EQ(error_chain([&] { store_.get_bytes("blobs", digest); }), "invalid content digest") << digest;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "store"));
}

TEST_F(ContentStoreTest, MissingAndDamagedFilesFailToRead) {
  std::filesystem::path missing = store_.path_for("blobs", kHelloDigest);
  // `rfind(prefix, 0) == 0` means "starts with"; the system's own reason follows the path and is
  // left unchecked.
  EXPECT_EQ(error_chain([&] { store_.get_bytes("blobs", kHelloDigest); }).rfind("open " + missing.string() + ": ", 0), 0u);

  std::string digest = store_.put_bytes("blobs", "hello");
  // Same length as the original, so only hashing the content can reveal the change.
  spit(store_.path_for("blobs", digest), "jello");
  std::string actual = sha256_hex("jello");
  EXPECT_EQ(error_chain([&] { store_.get_bytes("blobs", digest); }),
            "content-addressed blob failed digest verification: expected " + digest + ", got " + actual);
}

TEST_F(ContentStoreTest, PutRepairsADamagedFileAndIgnoresLeftoverTemporaries) {
  std::string digest = store_.put_bytes("blobs", "hello");
  std::filesystem::path path = store_.path_for("blobs", digest);
  spit(path, "jello");
  // A leftover from an interrupted writer in the old naming scheme stays a stranger.
  spit(path.string() + ".tmp", "hello");

  // The file exists and has the right size, yet put must not take it as stored: it has to look at
  // the content and replace it.
  EXPECT_EQ(store_.put_bytes("blobs", "hello"), digest);
  EXPECT_EQ(store_.get_bytes("blobs", digest), "hello");

  spit(path, "");  // truncated
  store_.put_bytes("blobs", "hello");
  EXPECT_EQ(slurp(path), "hello");

  std::filesystem::remove(path);
  // The `.tmp` file written above still holds the right bytes, but get looks only at the digest's
  // own path.
  EXPECT_THROW(store_.get_bytes("blobs", digest), Error) << "a temporary file never counts as stored";
  store_.put_bytes("blobs", "hello");
  EXPECT_EQ(store_.get_bytes("blobs", digest), "hello");
}

TEST_F(ContentStoreTest, ConcurrentWritersOfTheSameBytesEachUseTheirOwnTemporaryFile) {
  std::string bytes(1 << 20, 'x');
  for (size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i);
  std::vector<std::thread> writers;
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    // The inner assignment stores the digest, then error_chain's return value overwrites it, so
    // `results[i]` ends as kNoError or the failure's text. Each thread writes only its own
    // element.
    writers.emplace_back([&, i] { results[i] = error_chain([&] { results[i] = store_.put_bytes("exports", bytes); }); });
  }
  for (auto& w : writers) w.join();
  std::string digest = sha256_hex(bytes);
  for (const std::string& r : results) EXPECT_EQ(r, test::kNoError);
  EXPECT_EQ(store_.get_bytes("exports", digest), bytes);
  // One name in the folder means the eight writers left a single file and none of their
  // temporaries.
  EXPECT_EQ(names_in(store_.path_for("exports", digest).parent_path()), std::vector<std::string>{digest});
}

TEST(ContentStorePaths, PrefixFallsBackToZerosForShortOrSplitDigests) {
  // path_for only builds a path here: it accepts digests that get_bytes would refuse.
  ContentStore store("/r");
  EXPECT_EQ(store.path_for("blobs", "ab"), std::filesystem::path("/r/blobs/ab/ab"));
  EXPECT_EQ(store.path_for("blobs", "a"), std::filesystem::path("/r/blobs/00/a"));
  // The folder is the first two bytes, if they end on a character boundary. Here the second byte
  // is the first half of a two-byte UTF-8 character, so `00` is used; in the next case the cut
  // falls after `ab` and is kept.
  EXPECT_EQ(store.path_for("blobs", "a\xc3\xa9z"), std::filesystem::path("/r/blobs/00/a\xc3\xa9z"));
  EXPECT_EQ(store.path_for("blobs", "ab\xc3\xa9"), std::filesystem::path("/r/blobs/ab/ab\xc3\xa9"));
}

}  // namespace
}  // namespace orvex::storage
