// Model folders: the safetensors accounting, folder validation and catalogue matching, the
// stored selection, discovery and the models folder handed to the server.
#include <gtest/gtest.h>

#include "devure/fixture.h"
#include "devure/models.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/outside_files.h"
#include "support/temp_dir.h"

namespace orvex::devure {
namespace {

namespace fs = std::filesystem;
using orvex::test::slurp;
using orvex::test::spit;

const std::string kModel = "razavevi/Devure-XS-2.1-NVFP4-mlx";

/// A shard: the header's length as 8 little-endian bytes (`length` overrides it), the header,
/// `payload` zero bytes.
std::string shard(const std::string& header, std::size_t payload, std::optional<std::uint64_t> length = std::nullopt) {
  std::uint64_t n = length.value_or(header.size());
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return bytes + header + std::string(payload, '\0');
}

/// A valid one-shard model folder (16 bytes of payload).
void write_model(const fs::path& dir, const std::string& config = R"({"model_type": "devure"})") {
  fs::create_directories(dir);
  spit(dir / "config.json", config);
  spit(dir / "model.safetensors.index.json", R"({"metadata": {"total_size": 16}, "weight_map": {"a": "w.safetensors", "b": "w.safetensors"}})");
  spit(dir / "w.safetensors", shard(R"({"a":{"data_offsets":[0,8]},"b":{"data_offsets":[8,16]}})", 16));
}

TEST(DevureModels, SafetensorsShardsAreAccountedExactly) {
  orvex::test::TempDir dir;
  const fs::path s = dir.path() / "s.safetensors";
  const std::string S = s.string();
  struct Case {
    std::string bytes;
    std::string outcome;  // the payload length, or the error's chain
  };
  const std::vector<Case> cases = {
      {shard(R"({"__metadata__":{"x":"y"},"a":{"data_offsets":[0,10]},"b":{"data_offsets":[10,10]},"c":{"data_offsets":[10,30]}})", 30), "30"},
      {shard(R"({"a":{"data_offsets":[0,10]},"b":{"data_offsets":[5,30]}})", 30), "Safetensors tensor data is not contiguous in " + S},
      {shard(R"({"a":{"data_offsets":[10,30]}})", 30), "Safetensors tensor data is not contiguous in " + S},
      {shard(R"({"a":{"data_offsets":[0,10]},"b":{"data_offsets":[0,10]}})", 10), "Safetensors tensor data is not contiguous in " + S},
      {shard(R"({"a":{"data_offsets":[0,10]}})", 11), "Safetensors payload length does not match file size: " + S},
      {shard(R"({"__metadata__":{}})", 0), "Safetensors shard contains no tensors: " + S},
      {shard(R"({"a":{"data_offsets":[0,3.0]}})", 3), "Invalid safetensors tensor offset in " + S},
      {shard(R"({"a":{"data_offsets":[0,1e3]}})", 3), "Invalid safetensors tensor offset in " + S},
      {shard(R"({"a":{"data_offsets":[-1,3]}})", 3), "Invalid safetensors tensor offset in " + S},
      {shard(R"({"a":{"data_offsets":[5,2]}})", 3), "Invalid safetensors tensor range in " + S},
      {shard(R"({"a":{"data_offsets":[0]}})", 3), "Invalid safetensors tensor offsets in " + S},
      {shard(R"({"a":{}})", 3), "Invalid safetensors tensor offsets in " + S},
      {shard(R"([1])", 0), "Safetensors header is not an object: " + S},
      {shard(R"({"a":)", 0), "Invalid safetensors header JSON: " + S + ": EOF while parsing a value at line 1 column 6"},
      {shard("{}", 0, 0), "Invalid safetensors header size in " + S},
      {shard("{}", 0, 100'000'001), "Invalid safetensors header size in " + S},
      {shard("{}", 0, 3), "Invalid safetensors header size in " + S},
      {"1234", "Read safetensors header size: " + S + ": failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    spit(s, c.bytes);
    std::string outcome = orvex::test::error_chain([&] { safetensors_payload_bytes(s); });
    if (outcome == orvex::test::kNoError) outcome = std::to_string(safetensors_payload_bytes(s));
    EXPECT_EQ(outcome, c.outcome) << c.bytes.substr(8);
  }
}

TEST(DevureModels, FoldersAreValidatedRuleByRule) {
  orvex::test::TempDir dir;
  const fs::path d = dir.path() / "model";
  const std::string I = (d / "model.safetensors.index.json").string();
  struct Case {
    std::string index;  // empty: no index file
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "Missing or unreadable " + I},
      {"{", "Invalid JSON in " + I},
      {R"({"weight_map": []})", I + " has no weight_map object"},
      {R"({"weight_map": {"a": 1}})", I + " contains a non-string shard reference"},
      {R"({"weight_map": {}})", I + " references no safetensor shards"},
      {R"({"weight_map": {"a": "../w.safetensors"}})", "Unsafe shard path `../w.safetensors` in " + I},
      {R"({"weight_map": {"a": "w.bin"}})", "Unsafe shard path `w.bin` in " + I},
      {R"({"weight_map": {"a": "gone.safetensors"}})", "Referenced model shard is missing: " + (d / "gone.safetensors").string()},
      {R"({"metadata": {"total_size": 17}, "weight_map": {"a": "w.safetensors"}})",
       "Model tensor payload bytes do not match " + I + ": expected 17, found 16"},
      {R"({"metadata": {"total_size": "17"}, "weight_map": {"a": "w.safetensors"}})", ""},
  };
  for (const Case& c : cases) {
    write_model(d);
    fs::remove(d / "model.safetensors.index.json");
    if (!c.index.empty()) spit(d / "model.safetensors.index.json", c.index);
    EXPECT_EQ(orvex::test::error_message([&] { validate_model_input(d); }), c.message.empty() ? orvex::test::kNoError : c.message)
        << c.index;
  }

  write_model(d, R"({"model_type": "other"})");
  EXPECT_EQ(orvex::test::error_message([&] { validate_model_input(d); }),
            fs::canonical(d).string() + " is not a supported Forgeway model");
  EXPECT_EQ(orvex::test::error_message([&] { validate_model_input(dir.path() / "empty"); }),
            (dir.path() / "empty").string() + " is neither a supported model directory nor a models root");
}

TEST(DevureModels, SelectionDiscoveryAndTheServersModelsFolder) {
  test::DevureWorld world;
  const fs::path home = fs::canonical(world.roots.home());
  const fs::path vendor_root = home / ".config" / "razavevi" / "models";
  const fs::path vendor = vendor_root / kModel;
  const fs::path snapshot = home / ".cache" / "huggingface" / "hub" / "models--poolside--Devure-XS" / "snapshots" / "abc";
  write_model(vendor, "{}");  // its path names the model; no model_type needed
  write_model(snapshot);

  // Nothing selected: the vendor's root, found by existence alone.
  EXPECT_EQ(models_dir(), vendor_root);
  EXPECT_EQ(selected_model_id(), kModel);

  // Choosing the vendor's models root stores its model folder.
  DevureModelHit chosen = select_model(vendor_root);
  EXPECT_TRUE(chosen.selected);
  EXPECT_EQ(chosen.path, vendor.string());
  EXPECT_EQ(chosen.models_root, vendor_root.string());
  EXPECT_EQ(chosen.shard_count, 1u);
  EXPECT_EQ(chosen.total_bytes, shard(R"({"a":{"data_offsets":[0,8]},"b":{"data_offsets":[8,16]}})", 16).size());
  EXPECT_EQ(slurp(world.devure_home() / "selected_model_path"), vendor.string() + "\n");

  // A model reachable twice (here through a link) is listed once; the selection comes first.
  fs::create_symlink(snapshot, home / "link");
  world.roots.env().set(kModelsDirVariable, (home / "link").string());
  select_model(snapshot);
  std::vector<DevureModelHit> found = discover_models();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, snapshot.string());
  EXPECT_TRUE(found[0].selected);
  EXPECT_EQ(found[0].models_root, snapshot.string());
  EXPECT_EQ(found[1].path, vendor.string());
  EXPECT_FALSE(found[1].selected);
  EXPECT_EQ(models_dir(), snapshot);

  // A blank selection is none; a configured folder that does not validate is an error, not
  // passed over.
  spit(world.devure_home() / "selected_model_path", "   \n");
  EXPECT_EQ(read_selected_model_path(), std::nullopt);
  world.roots.env().set(kModelsDirVariable, (home / "nothing").string());
  EXPECT_EQ(orvex::test::error_message([] { models_dir(); }),
            (home / "nothing").string() + " is neither a supported model directory nor a models root");
  world.roots.env().unset(kModelsDirVariable);
  fs::remove_all(vendor_root);
  EXPECT_EQ(models_dir(), home / ".orvex-desktop" / "models");

  // A selected folder that no longer validates makes the default model unknowable.
  select_model(snapshot);
  fs::remove(snapshot / "w.safetensors");
  EXPECT_THROW(selected_model_id(), Error);
  clear_selected_model();
  clear_selected_model();  // twice is fine
  EXPECT_EQ(selected_model_id(), kModel);
}

// A model folder lies anywhere on disk and the selection file anywhere the user put it: what sits
// where a file is read (a FIFO, a link to /dev/zero, a folder, a file far past what such a file
// holds) fails at once with an error naming it, and never holds or floods the reader.
TEST(DevureModels, WhatSitsWhereAFileIsExpectedIsRefusedAtOnce) {
  test::DevureWorld world;
  const fs::path d = fs::canonical(world.roots.home()) / "model";
  struct Place {
    std::string file;
    std::uint64_t bound;  // 0: no bound on the size (shards are as large as the model)
    std::function<void()> read;
  };
  const std::vector<Place> places = {
      {"model.safetensors.index.json", 32 << 20, [&] { validate_model_input(d); }},
      {"w.safetensors", 0, [&] { validate_model_input(d); }},
      {"selected_model_path", 64 << 10, [] { read_selected_model_path(); }},
  };
  for (const Place& place : places) {
    for (orvex::test::Planted kind : orvex::test::planted_kinds()) {
      if (place.bound == 0 && kind == orvex::test::Planted::oversized) continue;
      write_model(d);
      const fs::path file = place.file == "selected_model_path" ? world.devure_home() / place.file : d / place.file;
      orvex::test::plant(file, kind, place.bound + 1);
      const std::string refusal = "failed to read " + file.string() + ": " + orvex::test::planted_refusal(kind, place.bound);
      const std::string chain = orvex::test::run_in_child([&] { return orvex::test::error_chain(place.read); });
      EXPECT_NE(chain.find(refusal), std::string::npos)
          << place.file << " as " << orvex::test::planted_name(kind) << ": " << chain;
      fs::remove_all(file);
    }
  }
}

}  // namespace
}  // namespace orvex::devure
