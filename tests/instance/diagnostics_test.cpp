// desktop_instance_diagnostics and the instance manifest: where the executable's digest comes
// from, and how the manifest is rewritten at start-up.
#include "instance/diagnostics.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "core/digest.h"
#include "instance/commands.h"
#include "support/command_harness.h"
#include "support/files.h"
#include "support/roots.h"

namespace orvex::instance {
namespace {

using test::CommandHarness;
using test::TempRoots;
namespace fs = std::filesystem;

using test::slurp;
using test::spit;

// One digest in two spellings: a 7-character prefix and 64 hex digits, 71 characters in all. A
// manifest holding the upper-case form must be reported in the lower-case one, which tells
// normalising apart from plain copying.
const std::string kUpperDigest = "sha256:" + std::string(64, 'A');
const std::string kLowerDigest = "sha256:" + std::string(64, 'a');

// Member order matters: the manifest path is built from roots, so roots must be constructed first.
// The path is only a name here; a test has to write the file and set kManifestVariable itself.
struct Diagnostics : ::testing::Test {
  TempRoots roots;
  CommandHarness page{register_commands};
  fs::path manifest = roots.root() / "instance.json";

  // Checks the answer against the harness's description of the command as well as its success, so
  // every test calling this covers both. The checks are EXPECTs, so a failed call still returns
  // its value.
  nlohmann::json get() {
    test::PageAnswer got = page.call("desktop_instance_diagnostics");
    EXPECT_TRUE(got.ok) << got.body;
    EXPECT_EQ(page.mismatches("desktop_instance_diagnostics", got), std::vector<std::string>{});
    return got.value;
  }
  // Hashes the running test binary itself, giving the value expected whenever the manifest
  // supplies no usable digest.
  static std::string own_digest() { return sha256_file_prefixed(fs::read_symlink("/proc/self/exe")); }
};

TEST_F(Diagnostics, WithoutAManifest) {
  const nlohmann::json d = get();
  EXPECT_EQ(d["mode"], "canonical");
  EXPECT_TRUE(d["name"].is_null());
  EXPECT_EQ(d["displayName"], "Orvex Desktop");
  EXPECT_EQ(d["appVersion"], "0.4.0");
  EXPECT_EQ(d["sourceRevision"], d["buildRevision"]);
  EXPECT_EQ(d["buildRevision"].get<std::string>().size(), 12u);
  EXPECT_EQ(d["processId"], ::getpid());
  EXPECT_EQ(d["executable"], fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(d["executableDigest"], own_digest());
  EXPECT_EQ(d["dataRoot"], roots.root().string());
  EXPECT_TRUE(d["manifest"].is_null());
  EXPECT_TRUE(d["viteUrl"].is_null());
  mark_manifest_running();  // nothing to mark
  EXPECT_FALSE(fs::exists(manifest));
}

TEST_F(Diagnostics, NamedInstanceAndOverrides) {
  roots.env().set("ORVEX_DESKTOP_INSTANCE", "dev-1");
  // Set to empty rather than left unset: the empty text is still taken as the override, while
  // buildRevision keeps its 12 characters.
  roots.env().set(kSourceRevisionVariable, "");
  roots.env().set(kViteUrlVariable, "http://localhost:5173");
  const nlohmann::json d = get();
  EXPECT_EQ(d["mode"], "development");
  EXPECT_EQ(d["name"], "dev-1");
  EXPECT_EQ(d["sourceRevision"], "");
  EXPECT_EQ(d["buildRevision"].get<std::string>().size(), 12u);
  EXPECT_EQ(d["viteUrl"], "http://localhost:5173");
}

TEST_F(Diagnostics, DigestFromTheManifest) {
  roots.env().set(kManifestVariable, manifest.string());
  struct Case {
    nlohmann::json document;
    std::string digest;  // empty: computed from the executable
  };
  // Lengths are tested one digit either side of valid: substr(0, 70) leaves 63 hex digits and the
  // added "0" makes 65. The prefix must be lower case although the digits need not be.
  const Case cases[] = {
      {{{"provenance", {{"executableDigest", kUpperDigest}}}}, kLowerDigest},
      {{{"runtime", {{"executableDigest", kLowerDigest}}}}, kLowerDigest},
      // The first place that exists decides, even when its value is unusable.
      {{{"executableDigest", kUpperDigest.substr(0, 70)}, {"provenance", {{"executableDigest", kLowerDigest}}}}, ""},
      {{{"executableDigest", kUpperDigest + "0"}, {"provenance", {{"executableDigest", kLowerDigest}}}}, ""},
      {{{"executableDigest", "SHA256:" + std::string(64, 'a')}}, ""},
      {{{"executableDigest", 5}, {"provenance", {{"executableDigest", kLowerDigest}}}}, ""},
  };
  // All cases rewrite the same file within one process, so a digest remembered from an earlier
  // call would fail here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document.dump());
    spit(manifest, c.document.dump());
    const nlohmann::json d = get();
    EXPECT_EQ(d["executableDigest"], c.digest.empty() ? own_digest() : c.digest);
    EXPECT_EQ(d["manifest"], manifest.string());
  }
}

TEST_F(Diagnostics, MarkingTheManifestRunning) {
  roots.env().set(kManifestVariable, manifest.string());
  // Keys are written out of order and runtime holds a stray note, so that sorting and replacement
  // both show in the result.
  spit(manifest, R"({"zeta": 1, "provenance": {"executableDigest": ")" + kUpperDigest +
                     R"("}, "alpha": [1, 2], "runtime": {"note": "old"}})");
  mark_manifest_running();
  const std::string text = slurp(manifest);
  const nlohmann::json written = nlohmann::json::parse(text);
  EXPECT_LT(text.find("\"alpha\""), text.find("\"provenance\""));
  EXPECT_LT(text.find("\"runtime\""), text.find("\"zeta\""));
  // Offset 1 is just after the opening brace, so alpha comes first, indented by two spaces.
  EXPECT_EQ(text.find("\n  \"alpha\": [\n    1,\n    2\n  ],"), 1u) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(written["provenance"]["executableDigest"], kUpperDigest);
  const nlohmann::json& runtime = written["runtime"];
  EXPECT_EQ(runtime["status"], "running");
  EXPECT_EQ(runtime["pid"], ::getpid());
  EXPECT_EQ(runtime["executableDigest"], kLowerDigest);
  // The runtime object is replaced whole, not merged, so earlier entries vanish.
  EXPECT_FALSE(runtime.contains("note"));
  EXPECT_EQ(runtime.size(), 7u);
  EXPECT_FALSE(fs::exists(roots.root() / "instance.json.running"));

  // A null document counts as an empty object: it gains runtime alone, with the digest computed
  // from the executable.
  spit(manifest, "null");
  mark_manifest_running();
  const nlohmann::json from_null = nlohmann::json::parse(slurp(manifest));
  EXPECT_EQ(from_null.size(), 1u);
  EXPECT_EQ(from_null["runtime"]["executableDigest"], own_digest());

  // Other non-object documents and unparsable text must stay byte for byte as they were.
  for (const char* untouched : {"[1, 2]", "\"text\"", "7", "{broken"}) {
    spit(manifest, untouched);
    mark_manifest_running();
    EXPECT_EQ(slurp(manifest), untouched);
  }
}

TEST_F(Diagnostics, UnreadableManifestLeavesEverythingAlone) {
  // A directory in the manifest's place cannot be read as a file, whatever the user's permissions.
  fs::create_directories(manifest);
  roots.env().set(kManifestVariable, manifest.string());
  mark_manifest_running();
  EXPECT_TRUE(fs::is_directory(manifest));
  EXPECT_EQ(get()["executableDigest"], own_digest());
}

TEST(FileDigest, FromTheCurrentPosition) {
  test::TempDir dir;
  spit(dir / "f", "xxabc");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  // Skips "xx", leaving "abc" to hash. A failed open is caught here too, since lseek on -1 fails.
  ASSERT_GE(::lseek(fd, 2, SEEK_SET), 0);
  // SHA-256 of "abc".
  EXPECT_EQ(sha256_digest(fd), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(::close(fd), -1);  // already closed
}

}  // namespace
}  // namespace orvex::instance
