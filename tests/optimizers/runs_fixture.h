// An optimizer service as the application assembles it, over a temporary data root: a real
// database and journal (sessions without a row get their placeholder), a real visual registry
// reading the live templates of this source tree, and an optimizer manager whose status carries
// the template digest a test sets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "optimizers/cloud/service_retry.h"
#include "optimizers/runs/fold.h"
#include "optimizers/runs/service.h"
#include "plugins/optimizer_manager.h"
#include "session/session_service.h"
#include "storage/journal.h"
#include "storage/storage.h"
#include "support/roots.h"
#include "support/source_paths.h"
#include "visual_registry/visual_registry.h"

namespace orvex::optimizers {

/// Answers only status(), with the digest a test sets; the runs never drive the runtime.
class DigestManager final : public plugins::OptimizerManager {
 public:
  std::optional<std::string> digest;

  plugins::OptimizerSidecarStatus refresh() override { return status(); }
  plugins::OptimizerSidecarStatus status() const override {
    plugins::OptimizerSidecarStatus s;
    s.phase = digest ? "ready" : "not_installed";
    s.digest = digest;
    return s;
  }
  nlohmann::json advertised_capabilities() override { return nlohmann::json::object(); }
  std::vector<std::string> active_gepa_run_ids() override { return {}; }
  void set_status_phase(const std::string&, const std::optional<std::string>&) override {}
  void install(const std::optional<std::string>&) override {}
  bool has_offline_runtime(const std::string&) override { return false; }
  void start() override {}
  void stop() override {}
  void uninstall(const std::string&) override {}
};

/// A follower's policy for tests: passing faults tried again at once, given up after `bound`; a
/// cancel tried twice.
inline cloud::RetryPolicy fast_retry(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  cloud::RetryPolicy policy;
  policy.first_wait = std::chrono::milliseconds(1);
  policy.longest_wait = std::chrono::milliseconds(20);
  policy.give_up_after = bound;
  policy.cancel_tries = 2;
  return policy;
}

class RunsTest : public ::testing::Test {
 protected:
  RunsTest() { roots_.env().set("ORVEX_VISUALS_ROOT", test::visuals_root()); }

  template <class T, class... A>
  std::optional<T> sql(const std::string& query, const A&... args) {
    return storage_.database.run([&](storage::Connection& c) { return c.query_optional<T>(query, args...); });
  }
  std::int64_t count(const std::string& query, const std::string& arg) { return *sql<std::int64_t>(query, arg); }

  /// The journal's events of one kind, oldest first.
  std::vector<storage::AppEvent> journaled(const std::string& kind) const {
    return storage::EventJournal(storage_.database).events_of_kinds_after(0, {kind}, 100000);
  }

  /// Every stored event of the run, in order.
  std::vector<OptimizerEventEnvelope> all_events(const std::string& id) {
    std::vector<OptimizerEventEnvelope> events;
    for (std::uint64_t after = 0;;) {
      const std::vector<OptimizerEventEnvelope> page = service_.events_after(id, after, 2000);
      if (page.empty()) return events;
      events.insert(events.end(), page.begin(), page.end());
      after = page.back().sequence_number;
    }
  }

  /// The run holds each of its source's `served` events (numbered 1 to `served` there) once, in
  /// the source's order; its own numbers run 1, 2, 3 ... without a hole; and its one ending,
  /// `ending`, is its last event, with the run's status `status`.
  void expect_whole(const std::string& id, std::uint64_t served, const std::string& ending, const std::string& status) {
    const std::vector<OptimizerEventEnvelope> events = all_events(id);
    std::vector<std::uint64_t> sources, expected_sources;
    std::vector<std::string> endings;
    std::uint64_t holes = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const OptimizerEventEnvelope& e = events[i];
      if (e.sequence_number != i + 1) ++holes;
      if (e.raw.is_object() && e.raw.contains("sourceSequenceNumber")) sources.push_back(e.raw["sourceSequenceNumber"]);
      if (ends_run(e)) endings.push_back(e.event_type);
    }
    for (std::uint64_t n = 1; n <= served; ++n) expected_sources.push_back(n);
    EXPECT_EQ(sources, expected_sources);
    EXPECT_EQ(holes, 0u) << "events away from their place in 1, 2, 3 ...";
    EXPECT_EQ(endings, std::vector<std::string>{ending});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event_type, ending);
    const OptimizerRunRecord run = service_.get_run(id);
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(run.cursor_seq, events.back().sequence_number);
  }

  /// A plain local run of `algorithm`, without its visual.
  OptimizerRunRecord plain(const std::string& id, const std::string& algorithm = "gepa",
                           std::optional<std::string> objective = std::nullopt) {
    OptimizerCreateRequest request;
    request.id = id;
    request.algorithm_id = algorithm;
    request.objective = std::move(objective);
    request.open_visual = false;
    return service_.create(request).run;
  }

  test::TempRoots roots_;
  storage::Storage storage_{storage::Storage::open(roots_.root())};
  std::pair<storage::EventBroadcast::Sender, storage::EventBroadcast::Receiver> channel_ =
      storage::EventBroadcast::create(4096);
  visual_registry::VisualRegistry visuals_{storage_.database, storage_.content_store()};
  std::shared_ptr<DigestManager> manager_ = std::make_shared<DigestManager>();
  OptimizerService service_{storage_.database,
                            storage::EventJournal(storage_.database, session::ensure_placeholder_session), &visuals_,
                            channel_.first, manager_};
};

}  // namespace orvex::optimizers
