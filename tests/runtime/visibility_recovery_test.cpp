// Approved visibility requests across processes on one data root: a program that opens the
// root while the desktop carries out a hosted step (as orvex-trace-import does) must not take the
// step for abandoned, and a request really abandoned is failed only by a desktop start.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/time.h"
#include "report_registry/decision.h"
#include "support/fake_artifact_host.h"
#include "runtime/core_runtime.h"
#include "support/roots.h"

namespace orvex::runtime {
namespace {

using report_registry::kApprovedStaleAfter;
using report_registry::kInterruptedMessage;
using test::FakeReportHost;

struct SealedReport {
  test::TempRoots roots;
  std::shared_ptr<CoreRuntime> desktop = CoreRuntime::open_default();
  std::string digest = seal(*desktop);

  static std::string seal(const CoreRuntime& runtime) {
    reports::ReportCreateRequest create;
    create.id = "rep_live";
    runtime.reports.create(create);
    return runtime.reports.seal("rep_live", 1).seal.receipt_digest;
  }
  reports::ReportVisibilityRequest ask() const {
    reports::ReportVisibilityRequestCreate create;
    create.receipt_digest = digest;
    create.target = "private";
    return desktop->reports.request_visibility("rep_live", create);
  }
  std::string status(const CoreRuntime& runtime, const std::string& request_id) const {
    for (const auto& r : runtime.reports.list_visibility_requests(std::nullopt)) {
      if (r.request_id == request_id) return r.status;
    }
    return "missing";
  }
  // Approves as a process would that stopped right after: no claim stays behind.
  void approve_and_abandon(const std::string& request_id, std::chrono::minutes ago) const {
    const auto then = std::chrono::system_clock::now() - ago;
    desktop->reports.decide_visibility(request_id, true, "human", then);
    desktop->storage.database.with_conn([&](storage::Connection& conn) {
      conn.execute("UPDATE report_visibility_requests SET updated_at = ?1 WHERE request_id = ?2",
                   time::format_rfc3339(then), request_id);
    });
  }
};

TEST(VisibilityRecovery, AnotherProgramOnTheDataRootLeavesALiveApprovalToRecordItsUpload) {
  SealedReport f;
  FakeReportHost host;
  const auto request = f.ask();

  // The hosted step stops inside its prepare call until the other program has come and gone.
  std::promise<void> in_step;
  std::once_flag told;
  auto tell = [&] { std::call_once(told, [&] { in_step.set_value(); }); };
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  host.tweak_plan = [&](nlohmann::json&) {
    tell();
    resumed.wait();
  };
  const report_registry::BackendResolver backend = [&] {
    return report_registry::HostedBackend{host.backend_url() + "/", std::string(FakeReportHost::kKey)};
  };
  auto decided = std::async(std::launch::async, [&] {
    struct Tell {
      std::function<void()> f;
      ~Tell() { f(); }
    } on_exit{tell};  // a step that fails before its upload must not leave the test waiting
    return report_registry::decide_visibility_request(f.desktop->reports, f.desktop->events, request.request_id, true,
                                                      backend);
  });
  in_step.get_future().wait();

  std::shared_ptr<CoreRuntime> importer = CoreRuntime::open_default();
  EXPECT_EQ(f.status(*importer, request.request_id), "approved");
  // Even a desktop start long after the window leaves a step that a live process claims alone.
  EXPECT_EQ(importer->reports.recover_interrupted_visibility(std::chrono::system_clock::now() + kApprovedStaleAfter +
                                                             std::chrono::minutes(5)),
            0u);
  EXPECT_EQ(f.status(*importer, request.request_id), "approved");
  resume.set_value();

  const reports::ReportVisibilityRequest finished = decided.get();
  EXPECT_EQ(finished.status, "executed");
  EXPECT_EQ(finished.error, std::nullopt);
  const std::optional<reports::ReportUpload> upload = importer->reports.upload_status(f.digest);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->publication_id, std::string(FakeReportHost::kPublication));
}

TEST(VisibilityRecovery, AnApprovalNoProcessOwnsFailsAtTheNextDesktopStartButKeepsItsLateOutcome) {
  SealedReport f;
  const auto fresh = f.ask();
  const auto old = f.ask();
  const auto claimed = f.ask();
  f.approve_and_abandon(fresh.request_id, std::chrono::minutes(1));
  f.approve_and_abandon(old.request_id, kApprovedStaleAfter + std::chrono::minutes(5));
  f.approve_and_abandon(claimed.request_id, kApprovedStaleAfter + std::chrono::minutes(5));

  // Opening the data root recovers nothing; only the desktop's start does.
  std::shared_ptr<CoreRuntime> next = CoreRuntime::open_default();
  EXPECT_EQ(f.status(*next, old.request_id), "approved");
  {
    std::optional<report_registry::VisibilityStepClaim> live = f.desktop->reports.claim_visibility_step(claimed.request_id);
    ASSERT_TRUE(live);
    EXPECT_FALSE(next->reports.claim_visibility_step(claimed.request_id));
    EXPECT_EQ(next->reports.recover_interrupted_visibility(std::chrono::system_clock::now()), 1u);
  }
  EXPECT_EQ(f.status(*next, fresh.request_id), "approved");
  EXPECT_EQ(f.status(*next, claimed.request_id), "approved");
  const auto recovered = next->reports.list_visibility_requests(std::nullopt);
  for (const auto& r : recovered) {
    if (r.request_id != old.request_id) continue;
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error, std::string(kInterruptedMessage));
  }
  // Its claim released, the other one goes at the next start too.
  EXPECT_EQ(next->reports.recover_interrupted_visibility(std::chrono::system_clock::now()), 1u);
  EXPECT_EQ(f.status(*next, claimed.request_id), "failed");

  // A hosted step that still finishes records what really happened, once.
  EXPECT_EQ(f.desktop->reports.finish_visibility(old.request_id, std::nullopt).status, "executed");
  EXPECT_EQ(f.desktop->reports.finish_visibility(claimed.request_id, std::string("hosted service refused")).error,
            std::string("hosted service refused"));
  EXPECT_THROW(f.desktop->reports.finish_visibility(old.request_id, std::nullopt), Error);
}

}  // namespace
}  // namespace orvex::runtime
