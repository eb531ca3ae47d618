// Turn admission: the refusal table over account reads, and the entry point the agent's
// send-turn command calls, against the fake account service and on the resolved backend.
#include "cloud/turn_admission.h"

#include <gtest/gtest.h>


#include "support/fake_account_service.h"
#include "support/roots.h"

namespace orvex::cloud {
namespace {

using orvex::test::Reply;

// Edits the fake service's standard document and runs it through read_cloud_snapshot, so each case
// passes the real parser instead of filling a CloudSnapshot by hand. An absent balance is written
// as an explicit JSON null; the key itself stays in the document.
CloudSnapshot snapshot_with(const std::string& status, std::optional<std::int64_t> remaining) {
  nlohmann::json document = orvex::test::snapshot_document();
  document["status"] = status;
  document["allowance"]["remaining_cents"] = remaining ? nlohmann::json(*remaining) : nlohmann::json(nullptr);
  return read_cloud_snapshot(document.dump());
}

// Wraps a snapshot as a read that succeeded: sign_in_required and message keep their defaults, so
// only staleness, status and balance can decide the verdict.
SnapshotRead with_snapshot(CloudSnapshot snapshot, bool stale = false) {
  SnapshotRead read;
  read.snapshot = std::move(snapshot);
  read.fetched_at = time::Instant{1000, 0};
  read.stale = stale;
  return read;
}

TEST(TurnAdmission, RefusesInOrderAndAdmitsAnActiveAccountWithBalance) {
  SnapshotRead no_key;
  no_key.sign_in_required = true;
  // Carries both the sign-in flag and a message, while no_key has the flag alone; both must end in
  // the same refusal text.
  SnapshotRead rejected = no_key;
  rejected.message = "Orvex Cloud rejected this device's key. Sign in again to continue.";
  SnapshotRead failed;
  failed.message = "Orvex Cloud is unavailable right now.";
  SnapshotRead nothing;
  // Stale and exhausted at once. The table expects the refresh refusal, which pins staleness as
  // decided before the balance is looked at.
  SnapshotRead stale_exhausted = with_snapshot(snapshot_with("active", 0), true);

  const std::string unrefreshed = "Orvex Cloud balance could not be refreshed. No metered turn was started.";
  const std::string exhausted = "Orvex Cloud balance is exhausted. No metered turn was started.";
  // Each row gives a read and its refusal, with nullopt meaning the turn is admitted. The status
  // must match exactly, so "Active" is refused even with 500 cents. The balance boundary lies
  // between 0 and 1 cent: 0 and -3 are exhausted, 1 is admitted. A null balance is admitted too,
  // since it is not read as zero.
  const std::vector<std::pair<SnapshotRead, std::optional<std::string>>> cases = {
      {no_key, "Orvex Cloud rejected this device's key. Sign in again to continue."},
      {rejected, "Orvex Cloud rejected this device's key. Sign in again to continue."},
      {stale_exhausted, unrefreshed},
      {failed, "Orvex Cloud is unavailable right now."},
      {nothing, "Orvex Cloud balance is unknown. No metered turn was started."},
      {with_snapshot(snapshot_with("past_due", 500)), "Orvex Cloud account state is past_due. No metered turn was started."},
      {with_snapshot(snapshot_with("Active", 500)), "Orvex Cloud account state is Active. No metered turn was started."},
      {with_snapshot(snapshot_with("active", 0)), exhausted},
      {with_snapshot(snapshot_with("active", -3)), exhausted},
      {with_snapshot(snapshot_with("active", 1)), std::nullopt},
      {with_snapshot(snapshot_with("active", std::nullopt)), std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(validate_turn_admission(cases[i].first), cases[i].second) << "case " << i;
  }
}

TEST(TurnAdmission, EveryTurnFetchesAfreshThroughItsOwnClient) {
  orvex::test::FakeAccountService service;
  service.serve_snapshot(orvex::test::snapshot_document());
  const std::optional<std::string> key = "key-1";
  // Two admissions with the same key must leave two recorded snapshot requests; a result cached
  // between turns would leave one.
  EXPECT_EQ(admit_metered_turn(service.base_url(), key, time::now()), std::nullopt);
  EXPECT_EQ(admit_metered_turn(service.base_url(), key, time::now()), std::nullopt);
  EXPECT_EQ(service.requests_to(orvex::test::kSnapshotPath).size(), 2u);

  // With the backend down, no earlier turn's copy admits this one.
  service.serve_snapshot(Reply::text(502, ""));
  EXPECT_EQ(admit_metered_turn(service.base_url(), key, time::now()), "Orvex Cloud is unavailable right now.");
  // A 401 gets the sign-in text, unlike the 502 before it, which reads as a passing outage.
  service.serve_snapshot(Reply::text(401, ""));
  EXPECT_EQ(admit_metered_turn(service.base_url(), key, time::now()),
            "Orvex Cloud rejected this device's key. Sign in again to continue.");
}

TEST(TurnAdmission, OnTheResolvedBackendAMissingKeyOrBrokenSettingsRefuse) {
  orvex::test::TempRoots roots;
  // The overload without arguments resolves backend and key itself. The temporary roots hold no
  // key, so it refuses with the same text as a rejected one.
  EXPECT_EQ(admit_metered_turn(), "Orvex Cloud rejected this device's key. Sign in again to continue.");
  // A profile name that cannot be resolved comes back as a refusal string. Nothing is thrown to
  // the caller, so the failure still blocks the turn.
  roots.env().set("ORVEX_VANTEL_PROFILE", "nowhere");
  EXPECT_EQ(admit_metered_turn(),
            "Desktop profile `nowhere` has no source-owned backend route; network access is blocked");
}

}  // namespace
}  // namespace orvex::cloud
