// Annotations: the stored label always writes its 13 keys; the create request reads objects
// and eight-element arrays with the reader's fixed messages.
#include "visuals/annotation.h"

#include <gtest/gtest.h>

#include "contract/description.h"
#include "contract/registry.h"
#include "core/error.h"
#include "core/json.h"
#include "visuals/commands.h"

namespace orvex::visuals {
namespace {

using nlohmann::json;

// Two views of one value are checked: the ordered dump pins key order and null spelling, and the
// plain json copy pins the key count. The fields left out of the initializer (source digest, body,
// superseded id) must still show up as null, while unset metadata becomes an empty object and not
// null.
TEST(VisualAnnotation, WritesEveryKeyWithNullsForAbsentValues) {
  VisualAnnotation a{.id = "ann_1",
                     .visual_id = "vis_1",
                     .visual_revision = 3,
                     .selector = json{{"type", "span"}, {"end", 4}, {"begin", 1}},
                     .kind = "note",
                     .author_id = "user",
                     .created_at = "t",
                     .updated_at = "t"};
  // The outer keys keep the order the serializer writes them in, because ordered_json doesn't
  // sort. The selector is a plain json object, which sorts its keys, so type, end, begin above
  // comes out as begin, end, type.
  EXPECT_EQ(orvex::json::dump_compact(nlohmann::ordered_json(a)),
            R"({"id":"ann_1","visualId":"vis_1","visualRevision":3,"sourceDigest":null,)"
            R"("selector":{"begin":1,"end":4,"type":"span"},"kind":"note","body":null,"metadata":{},)"
            R"("authorId":"user","supersedesId":null,"tombstoned":false,"createdAt":"t","updatedAt":"t"})");
  json value = a;
  EXPECT_EQ(value.size(), 13u);
  EXPECT_TRUE(value["body"].is_null());

  // Checks the serializer against the registered contract as well as the literal text above. An
  // empty mismatch list means the sample fits the description named VisualAnnotation, so a field
  // changed on one side alone shows up here.
  contract::CommandRegistry registry;
  register_commands(registry);
  EXPECT_EQ(contract::sample_mismatches(registry.types(), contract::TypeDesc::parse("VisualAnnotation"),
                                        nlohmann::ordered_json(a)),
            std::vector<std::string>{});
}

// "rev kind selector | body metadata author supersedes digest" of the decoded request, or the
// message.
std::string decode(const std::string& input) {
  // Parsing sits inside the try, but a syntax error in the input throws nlohmann's own exception,
  // not Error. A mistyped case therefore fails the test instead of being compared as a refusal.
  try {
    VisualAnnotationCreate r = visual_annotation_create_spec().read(json::parse(input));
    // Present values are dumped as JSON, so a body of b prints with quotes and can't be confused
    // with the bare dash of an absent one.
    auto opt = [](const auto& v) { return v ? orvex::json::dump_compact(json(*v)) : std::string("-"); };
    return std::to_string(r.visual_revision) + " " + r.kind + " " + orvex::json::dump_compact(r.selector) + " | " +
           opt(r.body) + " " + opt(r.metadata) + " " + opt(r.author_id) + " " + opt(r.supersedes_id) + " " +
           opt(r.source_digest);
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(VisualAnnotationCreate, DecodesObjectsAndArrays) {
  struct Case {
    std::string input;
    std::string result;
  };
  // A null selector is accepted as a value while a missing one is refused, and unknown keys such
  // as tags are skipped. That is why visual_revision leads to a missing visualRevision. A body of
  // 5 is reported ahead of the absent required fields. The array form needs its full length: four
  // elements are refused even though the rest could be null.
  const std::vector<Case> cases = {
      {R"({"visualRevision":2,"selector":{"type":"span"},"kind":"note"})", R"(2 note {"type":"span"} | - - - - -)"},
      {R"({"visualRevision":2,"selector":null,"kind":"note","metadata":null,"tags":[1]})", "2 note null | - - - - -"},
      {R"({"visualRevision":-1,"selector":{},"kind":"bug","metadata":[1,2],"body":"b","authorId":"mcp",)"
       R"("supersedesId":"ann_0","sourceDigest":"d"})",
       R"(-1 bug {} | "b" [1,2] "mcp" "ann_0" "d")"},
      {R"([3,null,{"type":"frame"},"bug",null,null,null,null])", R"(3 bug {"type":"frame"} | - - - - -)"},
      // Missing fields, checked in declaration order after every present value.
      {R"({"visual_revision":2,"selector":{},"kind":"note"})", "missing field `visualRevision`"},
      {R"({})", "missing field `visualRevision`"},
      {R"({"visualRevision":2,"kind":"note"})", "missing field `selector`"},
      {R"({"visualRevision":2,"selector":{}})", "missing field `kind`"},
      {R"({"visualRevision":2.0,"selector":{},"kind":"note"})", "invalid type: floating point `2.0`, expected i64"},
      {R"({"visualRevision":"2","selector":{},"kind":"note"})", "invalid type: string \"2\", expected i64"},
      {R"({"visualRevision":2,"selector":{},"kind":null})", "invalid type: null, expected a string"},
      {R"({"body":5})", "invalid type: integer `5`, expected a string"},
      {R"([3,null,{"type":"frame"},"bug"])",
       "invalid length 4, expected struct VisualAnnotationCreate with 8 elements"},
      {R"([3,null,{},"bug",null,null,null,null,null])", "invalid length 9, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct VisualAnnotationCreate"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.input), c.result) << c.input;
}

}  // namespace
}  // namespace orvex::visuals
