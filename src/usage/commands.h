// The page commands answered from the usage records: the usage dashboard of one time window and
// the locally measured model performance. The application calls register_commands once while
// it builds the command table.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::usage {

/// Adds usage_summary, model_performance_summary, model_performance_turn_samples and
/// model_performance_get (telemetry_commands.h) and the
/// types they reach (UsageSummary, UsageBreakdown, UsageDayPoint, CostSource,
/// ModelPerformanceSummary, ModelPerformanceTurnSample, MeasurementKind). The rows take the
/// `storage::Storage` that the application registers as a part of its runtime.
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::usage
