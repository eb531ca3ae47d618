// Create, update and query requests: keys matched exactly, unknown keys ignored, null as absent,
// the first bad value in key order decides, and the positional array form.
#include "visuals/visual_requests.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json.h"
#include "support/errors.h"

namespace orvex::visuals {
namespace {

using nlohmann::json;

// Works for any of the request specs; the result is the error text, or test::kNoError when the
// read succeeds.
template <class R>
std::string failure(const orvex::json::RecordSpec<R>& spec, const std::string& input) {
  return test::error_message([&] { spec.read(json::parse(input)); });
}

// The text starts with a comma so that it can follow a first element: nulls(2) is ",null,null".
std::string nulls(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += ",null";
  return out;
}

TEST(VisualCreateRequest, DecodesWithTheFixedMessages) {
  const auto& spec = visual_create_request_spec();
  VisualCreateRequest plain = spec.read(json::parse(R"({"templateId":"t"})"));
  EXPECT_EQ(plain.template_id, "t");
  // These test whether a value is present, not what it is.
  EXPECT_FALSE(plain.title || plain.bindings || plain.status || plain.metadata || plain.content);

  VisualCreateRequest nulled = spec.read(json::parse(R"({"templateId":"t","title":null,"bindings":null})"));
  EXPECT_FALSE(nulled.title || nulled.bindings);

  // Unknown keys are skipped whatever they hold. Status may also be written as an object with one
  // null member, and metadata need not be an object: an empty array is kept as given.
  VisualCreateRequest full = spec.read(json::parse(
      R"({"templateId":"t","extra":{"deep":[1,2]},"visualConfig":{},"status":{"live":null},)"
      R"("rendererKind":"systems-dynamic","bindings":{"a":1},"metadata":[],"content":"graph TD","sessionId":"s"})"));
  EXPECT_EQ(full.status, VisualStatus::Live);
  EXPECT_EQ(full.renderer_kind, RendererKind::SystemsDynamic);
  EXPECT_EQ(full.bindings, json::parse(R"({"a":1})"));
  EXPECT_EQ(full.metadata, json::array());
  EXPECT_EQ(full.session_id, "s");

  // One id and 14 nulls make the 15 elements the array form requires; nulls in optional places
  // read as absent.
  VisualCreateRequest positional = spec.read(json::parse(R"(["t")" + nulls(14) + "]"));
  EXPECT_EQ(positional.template_id, "t");

  struct Case {
    std::string input;
    std::string message;
  };
  // Values are checked before missing fields are, so {"title":5} reports the title and not the
  // missing templateId. Keys are visited in sorted order: "status" comes before "templateId", so
  // the bogus status is reported although the id is wrong too. The array cases hold 1 + 13 = 14
  // and 1 + 15 = 16 elements, one on each side of the required 15.
  const std::vector<Case> cases = {
      {R"({"template_id":"t"})", "missing field `templateId`"},
      {R"({"title":5})", "invalid type: integer `5`, expected a string"},
      {R"({"templateId":7,"status":"bogus"})",
       "unknown variant `bogus`, expected one of `draft`, `live`, `saved`, `failed`, `archived`"},
      {R"({"templateId":null})", "invalid type: null, expected a string"},
      {R"(["t")" + nulls(13) + "]", "invalid length 14, expected struct VisualCreateRequest with 15 elements"},
      {R"(["t")" + nulls(15) + "]", "invalid length 16, expected fewer elements in array"},
      {R"([null)" + nulls(14) + "]", "invalid type: null, expected a string"},
      {R"("t")", "invalid type: string \"t\", expected struct VisualCreateRequest"},
      {"3", "invalid type: integer `3`, expected struct VisualCreateRequest"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(spec, c.input), c.message) << c.input;
}

TEST(VisualUpdateRequest, PresentFieldsOnlyAndNoIdentityChanges) {
  const auto& spec = visual_update_request_spec();
  // An update has no templateId or id field, so both are ignored as unknown keys and do not cause
  // an error.
  VisualUpdateRequest title = spec.read(json::parse(R"({"templateId":"other","id":"x","title":"New"})"));
  EXPECT_EQ(title.title, "New");
  EXPECT_FALSE(title.content || title.bump_revision);

  VisualUpdateRequest nothing = spec.read(json::parse("{}"));
  EXPECT_FALSE(nothing.title || nothing.bindings || nothing.bump_revision);

  VisualUpdateRequest bump = spec.read(json::parse(R"({"bumpRevision":null,"content":"x"})"));
  EXPECT_FALSE(bump.bump_revision);
  EXPECT_EQ(bump.content, "x");
  // bumpRevision is the tenth and last element. An explicit false is kept as a present value,
  // distinct from the absent one that null gives.
  EXPECT_EQ(spec.read(json::parse(R"([null,null,"archived",null,null,null,null,null,null,false])")).bump_revision,
            false);

  EXPECT_EQ(failure(spec, R"({"bumpRevision":"yes"})"), "invalid type: string \"yes\", expected a boolean");
  // substr(1) drops the leading comma, since no element stands before the nulls here.
  EXPECT_EQ(failure(spec, "[" + nulls(9).substr(1) + "]"),
            "invalid length 9, expected struct VisualUpdateRequest with 10 elements");
  EXPECT_EQ(failure(spec, "true"), "invalid type: boolean `true`, expected struct VisualUpdateRequest");
}

TEST(VisualQuery, PagingIntegersAndTextFilters) {
  const auto& spec = visual_query_spec();
  // Reading checks only the types: negative paging numbers pass, and the status filter is free
  // text that need not name a known status.
  VisualQuery q = spec.read(json::parse(R"({"limit":-5,"offset":-1,"status":"whatever"})"));
  EXPECT_EQ(q.limit, -5);
  EXPECT_EQ(q.offset, -1);
  EXPECT_EQ(q.status, "whatever");
  VisualQuery search = spec.read(json::parse(R"({"search":"x","session_id":"s"})"));
  EXPECT_EQ(search.search, "x");
  // The snake_case key is not recognised, so the filter stays absent.
  EXPECT_FALSE(search.session_id);

  // A number written with a fraction is refused even when it is whole.
  EXPECT_EQ(failure(spec, R"({"limit":10.0})"), "invalid type: floating point `10.0`, expected i64");
  // 9223372036854775808 is 2^63, one more than an i64 can hold. It is still an integer, so the
  // message speaks of an invalid value and not of an invalid type.
  EXPECT_EQ(failure(spec, R"({"limit":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(failure(spec, R"({"offset":"3"})"), "invalid type: string \"3\", expected i64");
  EXPECT_EQ(failure(spec, "[null,null,null,null,null]"),
            "invalid length 5, expected struct VisualQuery with 6 elements");
}

}  // namespace
}  // namespace orvex::visuals
