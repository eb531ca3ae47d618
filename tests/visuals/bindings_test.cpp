// The bindings envelope: canonical input kept, older shapes upgraded, slot validation, and the
// poll URLs that live-stream slots declare.
#include "visuals/bindings.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json.h"
#include "support/errors.h"

namespace orvex::visuals {
namespace {

using nlohmann::json;

// "{shape} {slots joined by ,} {envelope}" or the refusal.
std::string canonicalize(const std::string& input) {
  // Folds the three parts of the result, or the refusal, into one string, so a table row can state
  // the full outcome. Canonical input has no upgraded slots and prints an empty pair of brackets.
  try {
    CanonicalBindings out = canonicalize_bindings(json::parse(input));
    std::string slots;
    // The comma goes in front of each name except the first, so a and b give a,b with nothing
    // trailing.
    for (const std::string& s : out.upgraded_slots) slots += (slots.empty() ? "" : ",") + s;
    return std::string(bindings_shape_text(out.shape)) + " [" + slots + "] " + orvex::json::dump_compact(out.envelope);
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(Bindings, CanonicalEnvelopesAndEmptyObjectsPassUnchanged) {
  // An empty object could pass for an empty prop bag, but it is reported as canonical and receives
  // the version and an empty slots array.
  EXPECT_EQ(canonicalize("{}"), R"(canonical [] {"schemaVersion":"orvex.visual-bindings.v1","slots":[]})");
  // An extra top-level key such as note survives. It is printed first just because json objects
  // sort their keys.
  EXPECT_EQ(canonicalize(R"({"schemaVersion":"orvex.visual-bindings.v1","slots":[],"note":1})"),
            R"(canonical [] {"note":1,"schemaVersion":"orvex.visual-bindings.v1","slots":[]})");
  // The slots are named b and then a on purpose: a canonical envelope must not have its array
  // sorted, although upgraded shapes do come out in name order.
  const std::string envelope =
      R"({"schemaVersion":"orvex.visual-bindings.v1","slots":[{"kind":"run_ref","slot":"b","source":"r"},)"
      R"({"data":null,"kind":"inline","slot":"a"}]})";
  EXPECT_EQ(canonicalize(envelope), "canonical [] " + envelope);  // slot order is kept
}

TEST(Bindings, OlderShapesAreUpgraded) {
  struct Case {
    std::string input;
    std::string result;
  };
  // Slots follow the sorted keys of the input object, so b, a becomes a, b. The key also wins over
  // a slot field inside the descriptor: chart replaces other. An array of descriptors gives one
  // entry per element under the same slot, yet its name is listed once, as the two stream entries
  // show.
  const std::vector<Case> cases = {
      {R"({"b":"x","a":1})",
       R"(upgraded_prop_bag [a,b] {"schemaVersion":"orvex.visual-bindings.v1","slots":[{"data":1,"kind":"inline",)"
       R"("slot":"a"},{"data":"x","kind":"inline","slot":"b"}]})"},
      {R"({"chart":{"kind":"local_cas","source":"s","slot":"other"}})",
       R"(upgraded_slot_map [chart] {"schemaVersion":"orvex.visual-bindings.v1","slots":[{"kind":"local_cas",)"
       R"("slot":"chart","source":"s"}]})"},
      {R"({"stream":[{"kind":"live_sse","source":"s1","poll_url":"p"},{"kind":"live_sse","source":"s2"}]})",
       R"(upgraded_slot_map [stream] {"schemaVersion":"orvex.visual-bindings.v1","slots":[{"kind":"live_sse",)"
       R"("poll_url":"p","slot":"stream","source":"s1"},{"kind":"live_sse","slot":"stream","source":"s2"}]})"},
      // Not a descriptor: an unknown kind, an empty array. Each becomes inline data.
      {R"({"x":{"kind":"unknown","source":"s"}})",
       R"(upgraded_prop_bag [x] {"schemaVersion":"orvex.visual-bindings.v1","slots":[{"data":{"kind":"unknown",)"
       R"("source":"s"},"kind":"inline","slot":"x"}]})"},
      {R"({"x":[]})",
       R"(upgraded_prop_bag [x] {"schemaVersion":"orvex.visual-bindings.v1","slots":[{"data":[],"kind":"inline",)"
       R"("slot":"x"}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalize(c.input), c.result) << c.input;
}

TEST(Bindings, RefusalsNameTheFirstProblem) {
  // The shared tail of the message for an object that holds both descriptors and plain values. The
  // message names the plain value's slot, not the descriptor's.
  const std::string mixes =
      " mixes descriptors and inline data; send orvex.visual-bindings.v1 bindings with an explicit slots array";
  struct Case {
    std::string input;
    std::string message;
  };
  // The version is checked before the slots, so v0 without slots is reported as a version problem,
  // and the offending value is printed as JSON: 1 bare, v0 in quotes. An empty array beside a
  // descriptor counts as inline data and makes a mix. Forbidden names are refused for plain values
  // and descriptors alike. Slot names are escaped in the messages, which keeps a quote inside a
  // key readable.
  const std::vector<Case> cases = {
      {"[]", "visual bindings must be a JSON object"},
      {"null", "visual bindings must be a JSON object"},
      {R"({"schemaVersion":1,"slots":[]})",
       "unsupported visual bindings schemaVersion 1; this build writes orvex.visual-bindings.v1"},
      {R"({"schemaVersion":"v0"})",
       "unsupported visual bindings schemaVersion \"v0\"; this build writes orvex.visual-bindings.v1"},
      {R"({"schemaVersion":"orvex.visual-bindings.v1"})", "canonical visual bindings require a slots array"},
      {R"({"schemaVersion":"orvex.visual-bindings.v1","slots":{}})", "canonical visual bindings require a slots array"},
      {R"({"chart":{"kind":"local_cas","source":"s"},"title":"Hello"})", "visual binding slot \"title\"" + mixes},
      {R"({"chart":{"kind":"local_cas","source":"s"},"empty":[]})", "visual binding slot \"empty\"" + mixes},
      {R"({"chart":{"kind":"local_cas","source":"s"},"q\"k":1})", "visual binding slot \"q\\\"k\"" + mixes},
      {R"({"jobs":1})", "Forbidden live-eval slot \"jobs\"; bind slot \"stream\""},
      {R"({"live":{"kind":"fixture","source":"s"}})", "Forbidden live-eval slot \"live\"; bind slot \"stream\""},
      // A descriptor to the upgrade, but not a valid slot.
      {R"({"chart":{"kind":"local_cas","slot":"c"}})", "local_cas visual binding requires source"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalize(c.input), c.message) << c.input;
}

std::string validate(const std::string& slots) {
  // Returns the text of the error, or kNoError when nothing is thrown, so accepted and refused
  // cases fit in one table.
  return test::error_message([&] { validate_slots(json::parse(slots)); });
}

TEST(Bindings, SlotValidation) {
  struct Case {
    std::string slots;
    std::string result;
  };
  // Presence and type are what count here: an empty slot name and null data pass, while a numeric
  // name or a numeric source is treated as missing. Kinds are case-sensitive, so Inline is
  // unknown, and an absent kind is reported as an empty one. In the last case both a and c are
  // bad, and the message is about a.
  const std::vector<Case> cases = {
      {"[]", test::kNoError},
      {R"([{"slot":"","kind":"inline","data":null}])", test::kNoError},
      {R"([{"slot":"a","kind":"inline"}])", "inline visual binding requires data"},
      {R"([1])", "visual binding slots must be objects"},
      {R"([{"kind":"inline","data":1}])", "visual binding slot requires a slot name"},
      {R"([{"slot":7,"kind":"inline","data":1}])", "visual binding slot requires a slot name"},
      {R"([{"slot":"live","kind":"inline","data":1}])", "Forbidden live-eval slot \"live\"; bind slot \"stream\""},
      {R"([{"slot":"a","kind":"Inline","data":1}])", "unsupported visual binding kind: Inline"},
      {R"([{"slot":"a","data":1}])", "unsupported visual binding kind: "},
      {R"([{"slot":"a","kind":"trace_v5","source":5}])", "trace_v5 visual binding requires source"},
      {R"([{"slot":"a","kind":"optimizer_run"}])", "optimizer_run visual binding requires source"},
      // The first bad slot decides.
      {R"([{"slot":"a","kind":"bad"},{"slot":"b","kind":"inline","data":1},{"slot":"c"}])",
       "unsupported visual binding kind: bad"},
  };
  for (const Case& c : cases) EXPECT_EQ(validate(c.slots), c.result) << c.slots;
}

TEST(Bindings, LiveStreamSlotsMustBindADeclaredStream) {
  // The source is pasted into the JSON text without escaping, so it must not contain quotes or
  // backslashes.
  auto slot = [](const std::string& source) {
    return R"([{"slot":"stream","kind":"live_sse","source":")" + source + R"("}])";
  };
  // What these share is a path of exactly /events once a trailing slash, query or fragment is set
  // aside. The message repeats the source as given, with those parts still on it.
  for (std::string source : {"https://host/events", "https://host/events/", "https://host/events?after=3",
                             "http://h:1/events#x", "/events"}) {
    EXPECT_EQ(validate(slot(source)),
              "Refusing guessed stream URL \"" + source + "\"; bind the declared stream.id from create-rollout");
  }
  // A longer path that merely contains events is accepted, and so is an address with no path at
  // all.
  for (std::string source : {"https://host/api/events", "https://host/events/stream", "https://host"}) {
    EXPECT_EQ(validate(slot(source)), test::kNoError) << source;
  }
}

TEST(Bindings, DeclaredPollUrls) {
  // Two of the four slots count. The fixture slot has a poll_url but isn't a live stream, and slot
  // y is a stream whose poll_url is a number. The two that remain share one address, and the
  // result lists it twice, so callers can't rely on distinct entries.
  const json two = json::parse(
      R"({"schemaVersion":"orvex.visual-bindings.v1","slots":[{"slot":"stream","kind":"live_sse","source":"s",)"
      R"("poll_url":"https://h/poll"},{"slot":"x","kind":"fixture","source":"f","poll_url":"ignored"},)"
      R"({"slot":"stream","kind":"live_sse","source":"t","poll_url":"https://h/poll"},)"
      R"({"slot":"y","kind":"live_sse","source":"u","poll_url":3}]})");
  EXPECT_EQ(declared_poll_urls(two), (std::vector<std::string>{"https://h/poll", "https://h/poll"}));
  // An older shape is canonicalized first; what cannot be canonicalized declares nothing.
  EXPECT_EQ(declared_poll_urls(json::parse(R"({"stream":{"kind":"live_sse","source":"s","poll_url":"p"}})")),
            std::vector<std::string>{"p"});
  // An unsupported version makes canonicalize_bindings throw, but here it has to end in an empty
  // list, not an error.
  EXPECT_TRUE(declared_poll_urls(json::parse(R"({"schemaVersion":"v0","slots":[]})")).empty());
  // The poll_url is well formed, but the slot's source has the refused /events path. The envelope
  // as a whole is rejected and p is not returned.
  EXPECT_TRUE(declared_poll_urls(json::parse(R"({"stream":{"kind":"live_sse","source":"https://h/events",)"
                                             R"("poll_url":"p"}})"))
                  .empty());
}

TEST(Bindings, DescriptorRecognition) {
  // A known kind plus one further descriptor key is enough, and the key's presence counts rather
  // than its value, so null will do for poll_url and for data.
  EXPECT_TRUE(is_binding_descriptor(json::parse(R"({"kind":"fixture","poll_url":null})")));
  EXPECT_TRUE(is_binding_descriptor(json::parse(R"({"kind":"inline","data":null})")));
  // A kind alone isn't enough: such an object remains ordinary data that happens to have a kind
  // field.
  EXPECT_FALSE(is_binding_descriptor(json::parse(R"({"kind":"fixture"})")));
  EXPECT_FALSE(is_binding_descriptor(json::parse(R"({"kind":"Fixture","source":"s"})")));
  EXPECT_FALSE(is_binding_descriptor(json::parse(R"({"kind":1,"source":"s"})")));
  // The function judges a single object. Arrays of descriptors are recognized by the upgrade, as
  // the stream case above shows, and not here.
  EXPECT_FALSE(is_binding_descriptor(json::parse(R"([{"kind":"fixture","source":"s"}])")));
}

}  // namespace
}  // namespace orvex::visuals
