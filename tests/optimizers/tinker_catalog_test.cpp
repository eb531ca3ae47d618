// The compiled-in fine-tuning base-model catalog and the choice of a run's base model.
#include "optimizers/runs/tinker_catalog.h"

#include <gtest/gtest.h>

#include "support/errors.h"

namespace orvex::optimizers {
namespace {

// Two table-driven tests pin down the catalog: one resolves requested ids against the compiled-in
// list, the other feeds small TOML texts to the parser and checks how each is refused. They share
// only the default id, so they can run in either order.
constexpr char kDefault[] = "nvidia/NVIDIA-Nemotron-3.5-Lightning-30B-A3B-BF16";

TEST(TinkerCatalogTest, ResolvesRequestedIds) {
  const TinkerBaseModelCatalog catalog = TinkerBaseModelCatalog::load();
  EXPECT_EQ(catalog.default_id, kDefault);
  // Compares whole vectors, so order counts too: a model added, dropped or moved in the catalog
  // has to be matched here.
  EXPECT_EQ(catalog.model_ids, (std::vector<std::string>{kDefault, std::string(kDefault) + ":peft:262144",
                                                         "nvidia/NVIDIA-Nemotron-3-Nano-30B-A3B-BF16"}));
  struct Case {
    std::optional<std::string> requested;
    std::string resolved;
    std::string error;
  };
  const std::string not_in = " is not in docs/sft_tinker_base_models.toml (default " + std::string(kDefault) + ")";
  const std::string unpinned = "base_model UNPINNED is refused; pick an id from docs/sft_tinker_base_models.toml";
  // Blank requests fall back to the default, and trimming must cover the no-break space U+00A0,
  // not just ASCII blanks. Matching is case-sensitive: " UNPINNED " gets the special refusal,
  // while "unpinned" is reported as an ordinary unknown id.
  const std::vector<Case> cases = {
      {std::nullopt, kDefault, ""},
      {"   ", kDefault, ""},
      {"\u00a0nvidia/NVIDIA-Nemotron-3-Nano-30B-A3B-BF16 ", "nvidia/NVIDIA-Nemotron-3-Nano-30B-A3B-BF16", ""},
      {std::string(kDefault) + ":peft:262144", std::string(kDefault) + ":peft:262144", ""},
      {"UNPINNED", "", unpinned},
      {" UNPINNED ", "", unpinned},
      {"unpinned", "", "base_model unpinned" + not_in},
      {"NVIDIA/NVIDIA-Nemotron-3-Nano-30B-A3B-BF16", "", "base_model NVIDIA/NVIDIA-Nemotron-3-Nano-30B-A3B-BF16" + not_in},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested.value_or("(none)"));
    std::string resolved;
    EXPECT_EQ(test::error_message([&] { resolved = catalog.resolve(c.requested); }), c.error.empty() ? test::kNoError : c.error);
    // A refused request leaves `resolved` unassigned, so only successes compare it.
    if (c.error.empty()) {
      EXPECT_EQ(resolved, c.resolved);
    }
  }
}

TEST(TinkerCatalogTest, RefusesBrokenDocuments) {
  struct Case {
    std::string document;
    std::string message;  // outermost
    std::string cause;    // a text the chain must hold
  };
  const std::vector<Case> cases = {
      {"default = \"a\"\nmodel = []\n", "sft_tinker_base_models.toml has no [[model]] entries", ""},
      {"default = \"a\"\n", "parse sft_tinker_base_models.toml", "missing field `model`"},
      {"default = \"a\"\n[[model]]\nid = \"b\"\ndefault = true\n", "sft_tinker_base_models.toml default a is not in [[model]]", ""},
      {"default = \"a\"\n[[model]]\nid = 5\n", "parse sft_tinker_base_models.toml", "`id`"},
      {"default = \"a\"\n[[model]]\nid = \"a\"\nid = \"a\"\n", "parse sft_tinker_base_models.toml", "line 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    Error e = test::expect_error([&] { TinkerBaseModelCatalog::from_toml(c.document); });
    EXPECT_EQ(e.message(), c.message);
    // An empty cause is found at position 0, so those rows check the outer message alone.
    EXPECT_NE(e.chain().find(c.cause), std::string::npos) << e.chain();
  }
  // The unknown key `label` must not make the document fail.
  EXPECT_EQ(TinkerBaseModelCatalog::from_toml("default = \"b\"\n[[model]]\nid = \"b\"\nlabel = 1\n").model_ids,
            std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace orvex::optimizers
