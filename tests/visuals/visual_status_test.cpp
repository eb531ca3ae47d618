// Visual status and renderer kind: lenient reading of stored text, strict JSON decoding.
#include "visuals/visual_status.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace orvex::visuals {
namespace {

using nlohmann::json;

TEST(VisualStatus, StoredTextFallsBackToTheFirstValue) {
  EXPECT_EQ(parse_visual_status("archived"), VisualStatus::Archived);
  EXPECT_EQ(parse_visual_status("live"), VisualStatus::Live);
  // The match is exact: neither case nor surrounding blanks are adjusted, so "Live" and " live"
  // fall back to Draft, as an empty text does.
  for (std::string_view text : {"Live", "", " live", "draft", "bogus"}) {
    EXPECT_EQ(parse_visual_status(text), VisualStatus::Draft) << text;
  }
  EXPECT_EQ(parse_renderer_kind("systems-dynamic"), RendererKind::SystemsDynamic);
  for (std::string_view text : {"systems_dynamic", "Mermaid", "template", ""}) {
    EXPECT_EQ(parse_renderer_kind(text), RendererKind::Template) << text;
  }
}

// Gives either the spelling of the decoded status or the error text, so one table can hold
// accepted and refused inputs.
std::string decode_status(const std::string& text) {
  try {
    return std::string(visual_status_text(visual_status_spec().read(json::parse(text))));
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(VisualStatus, JsonTakesTheSpellingOrASingleNullMember) {
  struct Case {
    std::string input;
    std::string result;
  };
  // The object form needs exactly one member, named after the status, with null as its value. No
  // members and two members get the same message.
  const std::vector<Case> cases = {
      {R"("saved")", "saved"},
      {R"({"saved":null})", "saved"},
      {R"("Saved")", "unknown variant `Saved`, expected one of `draft`, `live`, `saved`, `failed`, `archived`"},
      {R"({"saved":1})", "invalid type: integer `1`, expected null"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"saved":null,"live":null})", "invalid value: map, expected map with a single key"},
      {R"(3)", "invalid type: integer `3`, expected enum VisualStatus"},
      {R"(null)", "invalid type: null, expected enum VisualStatus"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_status(c.input), c.result) << c.input;

  // json("...") makes a JSON string out of the text and does not parse it, so no inner quotes are
  // needed.
  EXPECT_EQ(renderer_kind_spec().read(json("systems-dynamic")), RendererKind::SystemsDynamic);
  EXPECT_THROW(renderer_kind_spec().read(json("systemsDynamic")), Error);
}

TEST(VisualStatus, EveryValueSurvivesEncodingAndDecoding) {
  // The values are listed by hand, so a new status or renderer kind is covered only once it is
  // added here.
  for (VisualStatus s : {VisualStatus::Draft, VisualStatus::Live, VisualStatus::Saved, VisualStatus::Failed,
                         VisualStatus::Archived}) {
    EXPECT_EQ(json(s).get<VisualStatus>(), s);
    EXPECT_EQ(parse_visual_status(visual_status_text(s)), s);
  }
  for (RendererKind k : {RendererKind::Template, RendererKind::Tsx, RendererKind::Html, RendererKind::Mermaid,
                         RendererKind::Systems, RendererKind::SystemsDynamic}) {
    EXPECT_EQ(json(k).get<RendererKind>(), k);
    EXPECT_EQ(parse_renderer_kind(renderer_kind_text(k)), k);
  }
  // Reading stored text falls back to Draft, so the round trip above would succeed for Draft with
  // any spelling that names no other status. This line pins the JSON spelling itself.
  EXPECT_EQ(json(VisualStatus::Draft), json("draft"));
}

}  // namespace
}  // namespace orvex::visuals
