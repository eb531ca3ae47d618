// The store layer: rows to records and back, the listing's filters and bounds, ids, placeholder
// sessions.
#include "visual_registry/visual_store.h"

#include <gtest/gtest.h>

#include "support/errors.h"
#include "visual_registry/registry_fixture.h"

namespace orvex::visual_registry {
namespace {

using test::error_message;
using visuals::VisualQuery;
using visuals::VisualRecord;

class VisualStoreTest : public test::RegistryTest {
 protected:
  // Stores a plain visual row with the given fields.
  void put(const std::string& id, const std::string& title, const std::string& status, const std::string& updated_at,
           const std::string& template_id = "note.card.v1") {
    // Plain SQL bypasses the registry, which lets a test fix the id, status and stamp of a row.
    // The fifth parameter fills both stamps.
    db().with_conn([&](storage::Connection& c) {
      c.execute(
          "INSERT INTO visuals (id, title, template_id, status, renderer_kind, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, 'template', ?5, ?5)",
          id, title, template_id, status, updated_at);
    });
  }
  // Keeps the order of the listing, so comparing the ids checks the sorting along with the filter.
  std::vector<std::string> ids(const VisualQuery& query) {
    std::vector<std::string> out;
    for (const VisualRecord& v : registry_.list(query)) out.push_back(v.id);
    return out;
  }
};

TEST_F(VisualStoreTest, ListingFiltersOrdersAndBounds) {
  // b goes in before a with the same stamp, so a listing that puts a first must have ordered them
  // by id. The archived z has the latest stamp and would lead the list if it were not hidden.
  put("b", "abc", "draft", "2026-01-02T00:00:00+00:00");
  put("a", "Other", "saved", "2026-01-02T00:00:00+00:00", "diagram.mermaid.v1");
  put("c", "third", "live", "2026-01-03T00:00:00+00:00");
  put("z", "gone", "archived", "2026-01-04T00:00:00+00:00");

  // Builds a query inside an expression, so each case below states only the field it changes from
  // the defaults.
  auto query = [](auto fill) {
    VisualQuery q;
    fill(q);
    return q;
  };
  struct Case {
    const char* name;
    VisualQuery query;
    std::vector<std::string> ids;
  };
  // Out-of-range paging values are corrected, not refused: a limit of 0 becomes 1 and an offset of
  // -5 becomes 0. The search text acts as a pattern, so a_c finds "abc", and it covers the
  // template id as well as the title.
  const std::vector<Case> cases = {
      {"newest first, equal stamps by id, archived hidden", {}, {"c", "a", "b"}},
      {"only archived when asked", query([](VisualQuery& q) { q.status = "archived"; }), {"z"}},
      {"a limit below one gives one", query([](VisualQuery& q) { q.limit = 0; }), {"c"}},
      {"negative offset counts as zero", query([](VisualQuery& q) { q.offset = -5; }), {"c", "a", "b"}},
      {"offset", query([](VisualQuery& q) { q.offset = 1; }), {"a", "b"}},
      {"underscore is a wildcard", query([](VisualQuery& q) { q.search = "a_c"; }), {"b"}},
      {"search ignores ASCII case", query([](VisualQuery& q) { q.search = "ABC"; }), {"b"}},
      {"search looks at the template id", query([](VisualQuery& q) { q.search = "mermaid"; }), {"a"}},
      {"empty search keeps everything", query([](VisualQuery& q) { q.search = ""; }), {"c", "a", "b"}},
      {"template filter", query([](VisualQuery& q) { q.template_id = "note.card.v1"; }), {"c", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.query), c.ids) << c.name;

  // A status filter must match a known name exactly, including its case. Empty text is refused
  // here, whereas an empty search simply filters nothing.
  for (const char* bad : {"Draft", "", "pending"}) {
    EXPECT_EQ(error_message([&] { registry_.list(query([&](VisualQuery& q) { q.status = bad; })); }),
              "invalid visual status filter")
        << bad;
  }
}

TEST_F(VisualStoreTest, LimitsAreHeldWithinTheirBounds) {
  db().with_conn([&](storage::Connection& c) {
    // One transaction around the loop avoids a separate commit for each of the 1005 inserts.
    c.execute_batch("BEGIN");
    // Five rows more than the upper bound of 1000, so the cap, not the number of rows, decides the
    // second result.
    for (int i = 0; i < 1005; ++i) {
      c.execute(
          "INSERT INTO visuals (id, title, template_id, status, renderer_kind, created_at, updated_at) "
          "VALUES (?1, 't', 'note.card.v1', 'draft', 'template', 'x', 'x')",
          "v" + std::to_string(i));
    }
    c.execute_batch("COMMIT");
  });
  // A query that sets no limit gets 200 rows.
  EXPECT_EQ(registry_.list({}).size(), 200u);
  VisualQuery many;
  many.limit = 5000;
  EXPECT_EQ(registry_.list(many).size(), 1000u);
}

TEST_F(VisualStoreTest, ForeignStoredValuesReadLeniently) {
  db().with_conn([&](storage::Connection& c) {
    c.execute(
        "INSERT INTO visuals (id, title, template_id, status, renderer_kind, bindings_json, metadata_json, "
        "created_at, updated_at) VALUES ('odd', 't', 'x', 'pending', 'svg', 'not json', '[1]', 'c', 'u')");
  });
  // An unknown status reads as draft, an unknown renderer as template, and bindings that do not
  // parse as an empty object. The metadata is valid JSON, so it is kept even though it is an
  // array.
  const VisualRecord v = registry_.get("odd");
  EXPECT_EQ(v.status, visuals::VisualStatus::Draft);
  EXPECT_EQ(v.renderer_kind, visuals::RendererKind::Template);
  EXPECT_EQ(v.bindings, nlohmann::json::object());
  EXPECT_EQ(v.metadata, nlohmann::json::array({1}));
  // The insert above gives no schema version, so this value is a default.
  EXPECT_EQ(v.schema_version, "orvex.desktop-visual.v1");

  EXPECT_EQ(error_message([&] { registry_.get("nope"); }), "visual not found: nope");
  VisualRecord missing = v;
  missing.id = "nope";
  // persist_visual writes to an existing row only. With an id that has none it fails and does not
  // insert the record.
  EXPECT_EQ(error_message([&] { db().with_conn([&](storage::Connection& c) { persist_visual(c, missing); }); }),
            "visual not found: nope");
}

TEST_F(VisualStoreTest, VisualIds) {
  // 128 characters is the longest id accepted; the same text with one more letter is among the
  // refused ones below.
  const std::string longest(128, 'a');
  for (const std::string& good : {std::string("vis_0a1B-2.c"), longest}) {
    EXPECT_EQ(error_message([&] { validate_visual_id(good); }), test::kNoError) << good;
  }
  // Blank text, inner spaces, slashes and non-ASCII bytes are refused with one common message,
  // which does not say which rule was broken.
  for (const std::string& bad : {std::string(), std::string("   "), longest + "a", std::string("a b"),
                                 std::string("a/b"), std::string("caf\xc3\xa9")}) {
    EXPECT_EQ(error_message([&] { validate_visual_id(bad); }), "invalid visual id") << bad;
  }
}

}  // namespace
}  // namespace orvex::visual_registry
