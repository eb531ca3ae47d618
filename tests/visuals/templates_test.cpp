// The template registry over template folders written into a temporary root.
#include "visuals/templates.h"

#include <gtest/gtest.h>

#include <fstream>

#include "contract/description.h"
#include "contract/registry.h"
#include "core/error.h"
#include "core/json.h"
#include "support/command_harness.h"
#include "support/errors.h"
#include "support/outside_files.h"
#include "support/roots.h"
#include "support/temp_dir.h"
#include "visuals/commands.h"

namespace orvex::visuals {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so a test starts with an empty root and adds the
// template folders it needs.
class TemplateRegistryTest : public ::testing::Test {
 protected:
  // Writes folder/template.json for `id` (the folder's name unless given), with extra members.
  fs::path add(const fs::path& folder, const std::string& extra = "", const std::string& version = "1.0.0") {
    fs::create_directories(root_ / folder);
    // `extra` is raw JSON text for one or more members, without a leading comma. It follows the
    // standard members, so an extra "schemaVersion" is a second one in the same object, and the
    // test of an unsupported version relies on the last one counting.
    std::string body = R"({"schemaVersion":"orvex.visual-template.v1","version":")" + version + "\"" +
                       (extra.empty() ? "" : "," + extra) + "}";
    write(folder / "template.json", body);
    return root_ / folder;
  }
  void write(const fs::path& relative, const std::string& text) {
    // An ofstream does not create folders, so the parent comes first. The stream is a temporary
    // that closes at the end of its statement, so the text is on disk before the registry reads
    // it.
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  // Keeps the order list_templates returns, so comparing with a vector checks the order as well as
  // the set of ids.
  std::vector<std::string> ids(const std::optional<std::string>& filter = std::nullopt) {
    std::vector<std::string> out;
    for (const TemplateMeta& meta : list_templates(root_, filter)) out.push_back(meta.id);
    return out;
  }
  std::string failure() {
    return test::error_message([&] { build_template_index(root_); });
  }

  test::TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  fs::path root_ = dir_.path();
};

TEST_F(TemplateRegistryTest, FamiliesFirstThenFlatFolders) {
  add("templates/flat.one");
  EXPECT_TRUE(ids().empty());  // no families folder: nothing at all

  // The walk below families goes through folders without a manifest, here "diagram" and "deep";
  // the id is the name of the folder that holds template.json.
  add("families/diagram/deep/diagram.mermaid.v1", R"("genre":"diag","title":"Mermaid","slots":[{"name":"a"}])");
  add("families/live/live.craftax.v1", R"("genre":"Live","description":"d","slots":{"not":"array"})");
  // The same id in a flat folder is passed over without an error, while two folders with one id
  // below families are refused as duplicates.
  add("templates/live.craftax.v1", R"("title":"shadowed")");
  add("templates-internal/internal.x");
  // A folder without template.json and a file lying directly in templates are both skipped, not
  // reported.
  fs::create_directories(root_ / "templates" / "no-manifest");
  write("templates/loose-file.json", "{}");
  // The list is sorted by id over all the folders together: "flat.one" from templates stands
  // between two ids from families.
  EXPECT_EQ(ids(), (std::vector<std::string>{"diagram.mermaid.v1", "flat.one", "internal.x", "live.craftax.v1"}));

  // Blanks and line breaks around the id are trimmed before the lookup.
  TemplateMeta live = resolve_template(root_, "  live.craftax.v1\n");
  EXPECT_EQ(live.title, "live.craftax.v1");  // the families one wins over templates/
  EXPECT_EQ(live.path, (root_ / "families/live/live.craftax.v1").string());
  // The manifest gives slots as an object; anything but an array reads as no slots.
  EXPECT_TRUE(live.slots.empty());
  EXPECT_EQ(live.description, "d");

  EXPECT_EQ(ids("DIAG"), std::vector<std::string>{"diagram.mermaid.v1"});
  EXPECT_EQ(ids("live"), std::vector<std::string>{"live.craftax.v1"});  // genre, any ASCII case
  EXPECT_EQ(ids("CRAFT"), std::vector<std::string>{"live.craftax.v1"});  // part of the id
  // An empty filter matches every template, as no filter does.
  EXPECT_EQ(ids("").size(), 4u);
}

TEST_F(TemplateRegistryTest, MetadataOfOneTemplate) {
  // Title and genre of the wrong type do not fail the template: the title falls back to the id and
  // the genre becomes null. The slots array is passed on as it stands, mixed element types
  // included.
  fs::path folder = add("families/t.one",
                        R"("title":7,"genre":["x"],"slots":[1,"two"],"observationContract":)"
                        R"({"schemaVersion":"c1","readiness":{"minimumRolloutCount":2}})");
  write("families/t.one/shell.tsx", "export {}");
  write("families/t.one/examples/fixture_binding.json", R"({"b":1,"a":2})");
  TemplateMeta meta = resolve_template(root_, "t.one");
  // Comparing the text, not parsed JSON, fixes the order of the keys too. The example binding is
  // written with sorted keys, so {"b":1,"a":2} in the file comes out as {"a":2,"b":1}.
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(meta)),
            R"({"schemaVersion":"orvex.visual-template.v1","id":"t.one","title":"t.one","genre":null,)"
            R"("version":"1.0.0","description":null,"path":")" + folder.string() + R"(","shellPath":")" +
                (folder / "shell.tsx").string() + R"(","exampleBinding":{"a":2,"b":1},"slots":[1,"two"],)"
                R"("observationContract":{"schemaVersion":"c1","readiness":{"rejectTransportStates":[],)"
                R"("minimumRolloutCount":2,"minimumRenderedFrameCount":0,"minimumSemanticEventCount":0,)"
                R"("requireTerminal":false}}})");

  // register_commands supplies the type descriptions that the written JSON is compared with. The
  // loop covers t.one with its optional parts filled and t.two without them, so a field added to
  // TemplateMeta must be described there too.
  contract::CommandRegistry registry;
  register_commands(registry);
  add("families/t.two");
  write("families/t.two/examples/fixture_binding.json", "null");
  for (const TemplateMeta& m : list_templates(root_, std::nullopt)) {
    EXPECT_EQ(contract::sample_mismatches(registry.types(), contract::TypeDesc::parse("TemplateMeta"),
                                          nlohmann::ordered_json(m)),
              std::vector<std::string>{});
  }
  // A binding file that holds just null counts as no example binding.
  EXPECT_FALSE(resolve_template(root_, "t.two").example_binding);
  EXPECT_FALSE(resolve_template(root_, "t.two").observation_contract);
}

TEST_F(TemplateRegistryTest, OneBadTemplateFailsEveryCall) {
  const fs::path families = root_ / "families";
  struct Case {
    std::function<void()> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { add("families/a/dup"), add("families/b/dup"); },
       "duplicate visual template id \"dup\" in " + (families / "a/dup").string() + " and " +
           (families / "b/dup").string()},
      {[&] { add("families/v", "", "1.2"); }, "template v requires a semantic version"},
      {[&] { add("families/v", "", "1.2.3.4"); }, "template v requires a semantic version"},
      {[&] { add("families/v", R"("id":"")"); }, "template id does not match directory: "},
      {[&] { add("families/v", R"("id":"w")"); }, "template id does not match directory: w"},
      {[&] { add("families/v", R"("schemaVersion":"orvex.visual-template.v2")"); },
       "template v has unsupported schemaVersion"},
      {[&] { add("families/v", R"("observationContract":null)"); },
       "invalid type: null, expected struct TemplateObservationContract"},
      {[&] { add("families/v", R"("observationContract":{"schemaVersion":"c","readiness":{"requireTerminal":1}})"); },
       "invalid type: integer `1`, expected a boolean"},
      {[&] { add("families/v"), write("families/v/examples/fixture_binding.json", "{"); },
       "EOF while parsing an object at line 1 column 2"},
      {[&] {
         // The template behind the link is valid, which leaves the link itself as the only reason
         // to refuse.
         add("families/real/t");
         fs::create_directory_symlink(families / "real", families / "link");
       },
       "visual template registry refuses symlink: " + (families / "link").string()},
      {[&] {
         fs::create_directories(families / "v");
         // The target is an acceptable manifest, so the refusal can only come from the link and
         // not from what it points to.
         write("elsewhere.json", R"({"schemaVersion":"orvex.visual-template.v1","version":"1.0.0"})");
         fs::create_symlink(root_ / "elsewhere.json", families / "v" / "template.json");
       },
       "visual template registry refuses symlink: " + (families / "v/template.json").string()},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, or its error could be reported in place of this one.
    // remove_all deletes a link itself and does not touch its target.
    fs::remove_all(families);
    c.setup();
    EXPECT_EQ(failure(), c.message);
    EXPECT_THROW(resolve_template(root_, "anything"), Error);
  }
  // "1..2" and "a.b.c" hold two dots: accepted as versions.
  fs::remove_all(families);
  add("families/v", "", "1..2");
  add("families/w", "", "a.b.c");
  EXPECT_EQ(failure(), test::kNoError);
}

TEST_F(TemplateRegistryTest, LinksInsideTemplatesAndInFlatFoldersAreFollowed) {
  add("families/ok");
  add("elsewhere/linked");
  write("elsewhere/shell.tsx", "x");
  // Below families the manifest may not be a link, but other files of a template may: shell_path
  // is set through this one.
  fs::create_symlink(root_ / "elsewhere/shell.tsx", root_ / "families/ok/shell.tsx");
  // create_directory_symlink does not create parents, so templates has to exist first.
  fs::create_directories(root_ / "templates");
  fs::create_directory_symlink(root_ / "elsewhere/linked", root_ / "templates/linked");
  EXPECT_EQ(ids(), (std::vector<std::string>{"linked", "ok"}));
  EXPECT_TRUE(resolve_template(root_, "ok").shell_path);

  // The families folder itself may not be a link.
  fs::rename(root_ / "families", root_ / "real-families");
  // The folder is only renamed, so the templates behind the link are still valid and the link is
  // the sole cause of the error.
  fs::create_directory_symlink(root_ / "real-families", root_ / "families");
  EXPECT_EQ(failure(), "visual template registry refuses symlink: " + (root_ / "families").string());
}

TEST_F(TemplateRegistryTest, IdsAreCheckedBeforeTheDiskIsRead) {
  // Listing takes the folder name as it is, while resolving refuses any id that holds "..", so
  // this template is listed but cannot be asked for by id.
  add("families/a..b");
  EXPECT_EQ(ids(), std::vector<std::string>{"a..b"});
  for (std::string_view id : {"a..b", "x/y", "x\\y", "", "   "}) {
    try {
      resolve_template(root_, id);
      // Reached only when nothing was thrown; without it a missing refusal would pass unnoticed.
      ADD_FAILURE() << id;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "invalid template id") << id;
    }
  }
  try {
    // A root that does not exist behaves like an empty registry: a well-formed id is reported as
    // unknown, not as a file system error.
    resolve_template(root_ / "missing-root", "t");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unknown visual template: t");
  }
}

// A template folder can come from a cloned repository: whatever stands where its manifest or
// its example binding is read fails the page's template list at once, naming the file, and the
// page's command thread answers the next command.
TEST_F(TemplateRegistryTest, WhatStandsWhereATemplateFileIsReadFailsTheListAtOnce) {
  test::ScopedEnv env;
  // The page commands take no root argument, so the test root reaches them through the
  // environment.
  env.set(kVisualsRootVariable, root_.string());
  add("families/ok");
  struct Place {
    fs::path file;
    std::uint64_t bound;
    bool links_refused;  // the registry refuses a link there before reading
  };
  // The bounds are 1 << 20 = 1048576 bytes for a manifest and 16 << 20 = 16777216 for a binding.
  // plant is given one byte more, the smallest size that is too large.
  const Place places[] = {{root_ / "families/v/template.json", 1 << 20, true},
                          {root_ / "families/ok/examples/fixture_binding.json", 16 << 20, false}};
  for (const Place& place : places) {
    for (test::Planted kind : test::planted_kinds()) {
      test::plant(place.file, kind, place.bound + 1);
      // The body collects its findings in a string, because an expectation that fails in a child
      // process would not be counted in the parent. An empty report means success.
      const std::string report = test::run_in_child([&] {
        test::CommandHarness commands{register_commands};
        // Links are refused by name only at the manifest. At the binding a link is followed, so
        // there the refusal comes from the read.
        const std::string refusal =
            place.links_refused && kind == test::Planted::link_to_dev_zero
                ? "visual template registry refuses symlink: " + place.file.string()
                : "failed to read " + place.file.string() + ": " + test::planted_refusal(kind, place.bound);
        const test::PageAnswer list = commands.call("visuals_templates_list", "{}");
        std::string wrong;
        if (list.ok || list.body.find(refusal) == std::string::npos) wrong += "list: " + list.body + "; ";
        const test::PageAnswer next = commands.call("visuals_templates_get", R"({"templateId": "ok"})");
        // Only some answer is required, not success: one bad template fails every call, so "ok"
        // cannot be resolved here either.
        if (next.body.empty()) wrong += "no answer to the next command";
        return wrong;
      });
      EXPECT_EQ(report, "") << place.file << " as " << test::planted_name(kind);
      // Removes whatever was planted, a folder included, so the next kind finds the place free.
      // The folder v stays behind without a manifest and is skipped while the second place is
      // tested.
      fs::remove_all(place.file);
    }
  }
}

TEST_F(TemplateRegistryTest, TheRootComesFromTheEnvironmentFirst) {
  test::ScopedEnv env;
  env.set(kVisualsRootVariable, root_.string());
  env.set("ORVEX_FORGEWAY_ROOT", "/elsewhere");
  EXPECT_EQ(visuals_root(), root_);
  add("families/from.env");
  // This form takes no root and looks it up through visuals_root().
  EXPECT_EQ(resolve_template("from.env").id, "from.env");
  // A variable set to an empty text still counts as set and gives an empty path. The fallback, the
  // other variable's folder with "visuals" appended, applies only once this one is unset.
  env.set(kVisualsRootVariable, "");
  EXPECT_EQ(visuals_root(), fs::path(""));
  env.unset(kVisualsRootVariable);
  EXPECT_EQ(visuals_root(), fs::path("/elsewhere/visuals"));
}

}  // namespace
}  // namespace orvex::visuals
