/*
 * Checks that rank and remediation look a code up by its exact text, with a rank and an advice
 * text for listed codes, and codes::kDefaultRank and no advice for others.
 */
#include "diagnostics/codes.h"

#include <gtest/gtest.h>

namespace orvex::diagnostics {
namespace {

TEST(DiagnosticCodes, RankAndRemediationComeFromTheTableByExactCode) {
  EXPECT_EQ(codes::rank("provider_stalled"), 50);
  EXPECT_EQ(codes::remediation("provider_stalled"),
            "Provider activity stopped without a terminal event. Check the provider heartbeat in the details before "
            "interrupting the turn.");
  const std::pair<const char*, int> ranks[] = {
      {"visual_bindings_upgraded", 10}, {"diagnostics_index_degraded", 10}, {"desktop_window_not_found", 30},
      {"mcp_request_failed", 30},       {"stream_replay_gap", 50},          {"capture_restore_failed", 70},
      {"diagnostics_queue_saturated", 70},
  };
  for (const auto& [code, rank] : ranks) {
    EXPECT_EQ(codes::rank(code), rank) << code;
    EXPECT_TRUE(codes::remediation(code)) << code;
  }
  // Near misses count as unlisted: the lookup neither folds case nor trims, so a capital letter or
  // a trailing space is enough to lose the entry.
  for (const char* unlisted : {"Provider_stalled", "provider_stalled ", "", "foo_bar"}) {
    EXPECT_EQ(codes::rank(unlisted), codes::kDefaultRank) << unlisted;
    EXPECT_FALSE(codes::remediation(unlisted)) << unlisted;
  }
}

}  // namespace
}  // namespace orvex::diagnostics
