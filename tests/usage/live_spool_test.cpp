// The live-evaluation spool: envelopes out of an event log, their identities, and the stored
// document with its secret check.
#include "usage/live_spool.h"

#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/error.h"
#include "core/files.h"
#include "support/temp_dir.h"
#include "visuals/live_secrets.h"

namespace orvex::usage {
namespace {

using J = nlohmann::json;

// The tests follow live-evaluation envelopes from an event log to a stored document.
// envelopes_from_event_log picks the list, envelope_identity names each entry, and
// persist_live_envelopes keeps the first entry of each identity and stores the result under its
// digest. This check is passed to each persist call and refuses a document by throwing. The
// fixture's store sits in a temporary directory, where stored_files shows whether anything was
// written.
const SpoolSecretCheck kSecretWalk = [](const J& document) { visuals::walk_for_live_secrets(document, ""); };

TEST(LiveSpoolEnvelopes, TakenFromTheShapesOfAnEventLog) {
  struct Case {
    J log;
    J expected;
  };
  // An array is taken whole, even with items that are not objects. An object yields its events if
  // they form an array; otherwise the object itself is the single envelope. An empty object or a
  // scalar yields nothing.
  const std::vector<Case> cases = {
      {J::parse(R"([{"a":1},2])"), J::parse(R"([{"a":1},2])")},
      {J::parse(R"({"events":[{"a":1}],"other":1})"), J::parse(R"([{"a":1}])")},
      {J::parse(R"({"events":"no","x":1})"), J::parse(R"([{"events":"no","x":1}])")},
      {J::object(), J::array()},
      {J("text"), J::array()},
      {J(nullptr), J::array()},
      {J(3), J::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(J(envelopes_from_event_log(c.log)), c.expected) << c.log;
}

TEST(LiveSpoolEnvelopes, IdentityRules) {
  struct Case {
    std::string envelope;
    // The position enters the identity only when there is no sequence value: the row with position
    // 3 still gives r::1.
    std::uint64_t position;
    std::string identity;
  };
  // A usable event_id or id is the identity by itself. Otherwise it is run:lane:sequence, or
  // run:kind:time:position without a sequence. The first name present decides, even if its value
  // is unusable: run_id 5 gives the default "run" and rollout_id is not read. A null seq counts as
  // absent. A sequence is written as JSON, so "1" keeps its quotes and differs from 1.
  const std::vector<Case> cases = {
      {R"({"event_id":"e1","id":"i","seq":1})", 0, "e1"},
      {R"({"id":"i1"})", 0, "i1"},
      {R"({"event_id":"","id":"i1","seq":1,"run_id":"r"})", 0, "r::1"},  // the empty id is present: "id" not read
      {R"({"event_id":7,"id":"i1","seq":1})", 0, "run::1"},
      {R"({"seq":1,"run_id":"r"})", 0, "r::1"},
      {R"({"sequence":1,"run_id":"r","lane":""})", 3, "r::1"},
      {R"({"seq":"1","run_id":"r"})", 0, R"(r::"1")"},
      {R"({"sequence_number":2.5,"seq":1,"rollout_id":"ro","lane":"L"})", 0, "ro:L:2.5"},
      {R"({"run_id":5,"rollout_id":"ro","seq":{"b":1,"a":2}})", 0, R"(run::{"a":2,"b":1})"},
      {R"({"seq":null,"kind":"step","ts":"t0"})", 4, "run:step:t0:4"},
      {R"({"type":"obs","occurred_at":5})", 2, "run:obs::2"},
      {R"({"kind":3,"type":"obs"})", 1, "run:event::1"},
      {R"([1,2])", 9, "run:event::9"},
  };
  for (const auto& c : cases) EXPECT_EQ(envelope_identity(J::parse(c.envelope), c.position), c.identity) << c.envelope;
}

class LiveSpoolTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  storage::ContentStore store{tmp / "store"};

  size_t stored_files() {
    // A recursive iterator throws on a missing directory, and a refused spool may leave none
    // behind.
    if (!std::filesystem::exists(tmp / "store" / "traces")) return 0;
    size_t n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp / "store" / "traces")) {
      n += entry.is_regular_file() ? 1 : 0;
    }
    return n;
  }
};

TEST_F(LiveSpoolTest, KeepsFirstDeliveriesAndStoresOneSortedDocument) {
  // The third envelope repeats event_id a, so n stays 1. The fourth has identity r::1 like the
  // second, despite its different fields. The last two are equal but have no sequence, so their
  // positions keep them apart.
  std::vector<J> envelopes = {J::parse(R"({"event_id":"a","n":1})"), J::parse(R"({"seq":1,"run_id":"r"})"),
                              J::parse(R"({"event_id":"a","n":2})"), J::parse(R"({"sequence":1,"run_id":"r","lane":""})"),
                              J::parse(R"({"kind":"k","ts":"t"})"), J::parse(R"({"kind":"k","ts":"t"})")};
  LiveSpool spool = persist_live_envelopes(store, "stream-1", "rollout-1", envelopes, kSecretWalk);
  EXPECT_EQ(J(spool.envelopes), J::parse(R"([{"event_id":"a","n":1},{"run_id":"r","seq":1},{"kind":"k","ts":"t"},
                                            {"kind":"k","ts":"t"}])"));
  EXPECT_EQ(spool.schema, "orvex.live-eval-spool.v1");
  std::string bytes = store.get_bytes("traces", spool.digest);
  EXPECT_EQ(bytes,
            R"({"envelopes":[{"event_id":"a","n":1},{"run_id":"r","seq":1},{"kind":"k","ts":"t"},{"kind":"k","ts":"t"}],)"
            R"("rollout_id":"rollout-1","schema":"orvex.live-eval-spool.v1","stream_id":"stream-1"})");
  // The digest is taken over the exact stored bytes, so persisting the same input again gives the
  // same digest and adds no second file.
  EXPECT_EQ(spool.digest, sha256_hex(bytes));

  LiveSpool again = persist_live_envelopes(store, "stream-1", "rollout-1", envelopes, kSecretWalk);
  EXPECT_EQ(again.digest, spool.digest);
  EXPECT_EQ(stored_files(), 1u);

  // Missing ids are written as null instead of being left out, and an empty list still produces a
  // document.
  LiveSpool bare = persist_live_envelopes(store, std::nullopt, std::nullopt, {}, kSecretWalk);
  EXPECT_EQ(store.get_bytes("traces", bare.digest),
            R"({"envelopes":[],"rollout_id":null,"schema":"orvex.live-eval-spool.v1","stream_id":null})");
}

TEST_F(LiveSpoolTest, ASecretInAnyEnvelopeRefusesTheWholeSpool) {
  // The first envelope passes and the second fails, so a check made while writing entry by entry
  // could leave a file behind.
  std::vector<J> envelopes = {J::parse(R"({"event_id":"a"})"),
                              J::parse(R"({"event_id":"b","headers":{"Authorization":"Bearer abc"}})")};
  try {
    persist_live_envelopes(store, "s", "r", envelopes, kSecretWalk);
    // Reached only if nothing was thrown; FAIL records the failure and returns, so the catch block
    // cannot hide it.
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "token must never appear in live eval log or bindings (Authorization)");
  }
  EXPECT_EQ(stored_files(), 0u);
  // The ids themselves are not checked.
  EXPECT_NO_THROW(persist_live_envelopes(store, "Bearer x", std::nullopt, {J::parse(R"({"id":"c"})")}, kSecretWalk));
}

}  // namespace
}  // namespace orvex::usage
