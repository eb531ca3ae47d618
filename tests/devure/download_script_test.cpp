// The download script itself, run by a real Python 3 against a stand-in huggingface_hub
// package: the snapshot is asked for at the pinned revision and every shard is checked against
// the digest the hub publishes. Skipped where no python3 is installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/digest.h"
#include "devure/fixture.h"
#include "support/errors.h"
#include "support/fake_program.h"
#include "support/files.h"

namespace orvex::devure {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kModel = "razavevi/Devure-XS-2.1-NVFP4-mlx";

// The plan is read when the package is imported, so it must be written before the script starts.
// "files" maps names to bytes in hex, which the snapshot call writes out after recording its
// arguments beside the plan. "digests" gives the hub's metadata: an object is passed on as a dict,
// a string becomes the sha256 attribute of an object, so both shapes can be tried.
constexpr const char* kFakeHub = R"PY(
import json, os, pathlib

_PLAN = json.loads(pathlib.Path(os.environ["FAKE_HF_PLAN"]).read_text())


def snapshot_download(repo_id, revision, local_dir):
    pathlib.Path(os.environ["FAKE_HF_PLAN"] + ".called").write_text(json.dumps([repo_id, revision, local_dir]))
    for name, hex_bytes in _PLAN["files"].items():
        (pathlib.Path(local_dir) / name).write_bytes(bytes.fromhex(hex_bytes))


class _Lfs:
    def __init__(self, sha256):
        self.sha256 = sha256


class _File:
    def __init__(self, name, lfs):
        self.rfilename = name
        self.lfs = lfs


class _Info:
    def __init__(self, siblings):
        self.siblings = siblings


class HfApi:
    def model_info(self, repo_id, revision=None, files_metadata=False):
        assert files_metadata
        return _Info([_File(name, lfs if isinstance(lfs, dict) else _Lfs(lfs)) for name, lfs in _PLAN["digests"].items()])
)PY";

std::optional<fs::path> find_python() {
  const char* path = std::getenv("PATH");
  // An unset PATH reads as an empty one: the loop finds no folder and the result is nullopt, which
  // skips the test.
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    fs::path candidate = fs::path(folder) / "python3";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Builds a one-tensor safetensors file: the header length in 8 little-endian bytes, the header,
// then the data. The header has 55 characters, so the first byte is 0x37 and seven zeros follow.
// Four F32 values take 16 bytes, matching the offsets [0,16], for 79 bytes in all. A change to the
// shape must change the offsets and the payload with it.
std::string shard_bytes() {
  std::string header = R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})";
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xff));
  return bytes + header + std::string(16, '\x01');
}

TEST(DevureDownloadScript, VerifiesEveryShardAgainstThePublishedDigest) {
  std::optional<fs::path> python = find_python();
  if (!python) GTEST_SKIP() << "python3 is not installed; the download script cannot be run here";
  test::DevureWorld world;
  const fs::path modules = world.roots.root() / "python";
  for (const char* package : {"huggingface_hub", "fastapi", "uvicorn"}) fs::create_directories(modules / package);
  orvex::test::spit(modules / "huggingface_hub" / "__init__.py", kFakeHub);
  orvex::test::spit(modules / "fastapi" / "__init__.py", "");
  orvex::test::spit(modules / "uvicorn" / "__init__.py", "");
  world.roots.env().set("PYTHONPATH", modules.string());
  const fs::path plan = world.roots.root() / "plan.json";
  world.roots.env().set("FAKE_HF_PLAN", plan.string());
  // Overwrites the interpreter DevureWorld installed at this path, so the manager's runtime is the
  // real Python here and not the fake daemon.
  orvex::test::write_fake_program(world.roots.home() / ".orvex-desktop" / "devure" / ".venv" / "bin", "python",
                                  "exec '" + python->string() + "' \"$@\"\n");

  const std::string shard = shard_bytes();
  const std::string digest = sha256_hex(shard);
  auto files = [&](const std::string& index) {  // each file's bytes in hex
    return json{{"config.json", hex_encode(R"({"model_type": "devure"})")},
                {"model.safetensors.index.json", hex_encode(index)},
                {"w.safetensors", hex_encode(shard)}};
  };
  const std::string index = R"({"weight_map": {"w": "w.safetensors"}})";
  struct Case {
    json plan;
    std::string failure;  // empty: success
  };
  // The same digest in capitals must still match: the comparison may not depend on the case of the
  // hex digits.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In order: a dict with the right digest, a well-formed digest that differs from the shard's,
  // one too short to be a SHA-256, which counts as omitted, and an index naming a .bin file, which
  // leaves no shard to check.
  const std::vector<Case> cases = {
      {{{"files", files(index)}, {"digests", {{"w.safetensors", {{"sha256", upper}}}}}}, ""},
      {{{"files", files(index)}, {"digests", {{"w.safetensors", std::string(64, '0')}}}},
       "provider checksum mismatch for model shard: w.safetensors"},
      {{{"files", files(index)}, {"digests", {{"w.safetensors", "short"}}}}, "provider omitted a SHA-256 for model shard: w.safetensors"},
      {{{"files", files(R"({"weight_map": {"w": "w.bin"}})")}, {"digests", json::object()}},
       "model index references no safetensor shards"},
  };
  auto manager = world.manager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    // Written before each run, since every download starts a new Python process that reads the
    // plan afresh.
    orvex::test::spit(plan, c.plan.dump());
    auto ignore = [](const std::string&, const std::string&, std::uint64_t, std::uint64_t) {};
    std::optional<Error> failure = orvex::test::error_from([&] { download_model(kModel, ignore, manager->model_store()); });
    if (c.failure.empty()) {
      ASSERT_FALSE(failure) << failure->chain();
      // The selection holds the resolved folder, while the script was passed the path as it was
      // put together, hence canonical() here and not below.
      EXPECT_EQ(read_selected_model_path(),
                fs::canonical(world.roots.home() / ".orvex-desktop" / "models" / kModel).string());
      json called = json::parse(orvex::test::slurp(plan.string() + ".called"));
      EXPECT_EQ(called, json({kModel, "841778bda563a36104dd521e37d99218e46f4f25",
                              (world.roots.home() / ".orvex-desktop" / "models" / kModel).string()}));
    } else {
      ASSERT_TRUE(failure);
      // rfind with position 0 tests for a prefix: the script's stderr must follow the colon
      // directly, trimmed of leading space.
      EXPECT_EQ(failure->message().rfind("Devure download failed: Traceback", 0), 0u) << failure->message();
      // The message keeps a limited part of stderr, 500 characters in the command tests, so the
      // reason must come early enough in the traceback to survive the cut.
      EXPECT_NE(failure->message().find(c.failure), std::string::npos) << failure->message();
    }
  }
}

}  // namespace
}  // namespace orvex::devure
