/*
 * Passes the caller's registry through the describe function of each report area in turn, so that
 * one call registers them all.
 */
#include "reports/commands.h"

#include "reports/experiment_record.h"
#include "reports/report_block.h"
#include "reports/report_claims.h"
#include "reports/report_record.h"
#include "reports/report_requests.h"
#include "reports/report_revision.h"
#include "reports/report_source.h"
#include "reports/research_log.h"
#include "reports/review_comment.h"
#include "reports/seal_records.h"
#include "reports/visibility.h"

namespace orvex::reports {

// Keeps no state and catches nothing: an exception from one describe call skips those after it,
// and what earlier calls added is not undone here.
void register_commands(contract::CommandRegistry& registry) {
  describe_report_records(registry);
  describe_report_revision(registry);
  describe_report_block(registry);
  describe_report_source(registry);
  describe_report_claims(registry);
  describe_report_requests(registry);
  describe_experiment_records(registry);
  describe_research_log(registry);
  describe_seal_records(registry);
  describe_review_comments(registry);
  describe_visibility_records(registry);
}

}  // namespace orvex::reports
