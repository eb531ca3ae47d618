/*
 * Checks that a new diagnostic input starts without details, event id or timestamp, and that its
 * correlation is set and read by key name.
 */
#include <gtest/gtest.h>

#include "core/diagnostics_sink.h"

namespace orvex {
namespace {

TEST(DiagnosticsSink, InputStartsEmptyAndCorrelationIsAddressedByIdentityKeys) {
  DiagnosticInput input =
      DiagnosticInput::make(Severity::warn, "container-stream", "stream.ready", "stream_ready", "ok");
  EXPECT_EQ(input.severity, "warn");
  EXPECT_FALSE(input.retryable);
  EXPECT_TRUE(input.details.is_object() && input.details.empty());
  EXPECT_FALSE(input.event_id || input.timestamp);

  Correlation& c = input.correlation;
  c.set("rollout_id", "r1");
  c.set("stream_id", "s1");
  // This key and the unknown one are ignored without an error, even though visual_revision is a
  // field of the correlation.
  c.set("visual_revision", "7");
  c.set("unknown", "x");
  EXPECT_EQ(c.get("rollout_id"), "r1");
  EXPECT_FALSE(c.visual_revision);
  EXPECT_FALSE(c.get("visual_revision"));
  EXPECT_EQ(c.present(), (std::map<std::string, std::string>{{"rollout_id", "r1"}, {"stream_id", "s1"}}));
  // Setting nullopt removes the key, so one of the two entries remains.
  c.set("stream_id", std::nullopt);
  EXPECT_EQ(c.present().size(), 1u);
}

}  // namespace
}  // namespace orvex
