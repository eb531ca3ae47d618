// The diagnostics service: what emit fills in, refuses and queues, start-once, and that a secret
// planted in a diagnostic never reaches the journal.
#include "diagnostics/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "storage/storage.h"
#include "support/roots.h"

namespace orvex::diagnostics {
namespace {

using nlohmann::json;

DiagnosticInput input() { return DiagnosticInput::make(Severity::warn, "mcp", "mcp.request.failed", "x", "m"); }

std::shared_ptr<DiagnosticsService> service_in(const test::TempRoots& roots) {
  return DiagnosticsService::create(storage::Database(roots.root() / "orvex.sqlite3"), roots.root() / "diagnostics");
}

TEST(DiagnosticsService, EmitFillsTheInstanceIdOfADevelopmentInstance) {
  test::TempRoots roots;
  roots.env().set("ORVEX_DESKTOP_INSTANCE", "dev-a");
  auto named = service_in(roots);
  EXPECT_EQ(named->instance(), "dev-a");
  EXPECT_EQ(named->emit(input()), EnqueueOutcome::Accepted);
  DiagnosticInput own = input();
  own.correlation.instance_id = "other";
  named->emit(std::move(own));
  std::vector<DiagnosticEvent> events = named->bus().drain(10);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].correlation.instance_id, "dev-a");
  EXPECT_EQ(events[1].correlation.instance_id, "other");

  roots.env().unset("ORVEX_DESKTOP_INSTANCE");
  auto plain = service_in(roots);
  plain->emit(input());
  events = plain->bus().drain(10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].correlation.instance_id);
  EXPECT_FALSE(events[0].to_payload().contains("instance_id"));
}

TEST(DiagnosticsService, EmitCountsAndDropsARefusedInput) {
  test::TempRoots roots;
  auto service = service_in(roots);
  DiagnosticInput bad = input();
  bad.component = "Renderer";
  EXPECT_EQ(service->emit(std::move(bad)), EnqueueOutcome::Dropped);
  EXPECT_EQ(service->counters().rejected.load(), 1u);
  EXPECT_EQ(service->bus().depth(), 0u);
  EXPECT_EQ(service->bus().enqueued(), 0u);
  EXPECT_FALSE(service->bus().wait_for_work(std::chrono::milliseconds(0))) << "the writer is not woken";
  EXPECT_FALSE(service->bus().take_saturation()) << "a refusal is not a loss of the bus";

  // Events wait in the bus before start.
  EXPECT_FALSE(service->started());
  service->emit(input());
  EXPECT_EQ(service->bus().depth(), 1u);
}

TEST(DiagnosticsService, StartsOnceWhoeverCallsFirstAndSweepsWhatAKilledRunLeft) {
  test::TempRoots roots;
  auto service = service_in(roots);
  // A cursor replacement cut short by a kill (no process has that pid), beside a real cursor.
  const std::filesystem::path folder = roots.root() / "diagnostics";
  std::filesystem::create_directories(folder);
  const std::filesystem::path leftover = folder / ".indexer-cursor.json.tmp-999999999-0-a1b2c3";
  std::ofstream(leftover) << "{";
  std::ofstream(folder / "indexer-cursor.json") << "{}";
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (DiagnosticsService::start(service)) started.fetch_add(1);
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_TRUE(service->started());
  EXPECT_FALSE(DiagnosticsService::start(service));
  EXPECT_FALSE(DiagnosticsService::start(nullptr));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(folder / "indexer-cursor.json"));
}

// Every file of the database (the main file and its write-ahead log) as one text.
std::string database_bytes(const std::filesystem::path& folder) {
  std::string bytes;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("orvex.sqlite3")) {
      std::ifstream file(entry.path(), std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
  }
  return bytes;
}

TEST(DiagnosticsService, APlantedSecretNeverReachesTheJournal) {
  test::TempRoots roots;
  storage::Storage storage = storage::Storage::open(roots.root());
  auto service = DiagnosticsService::create(storage.database, roots.root() / "diagnostics");

  const std::vector<std::string> secrets = {
      "tok3nBearerValue",  "sk-planted0000openai", "ghp_planted0000github", "orvex_planted0000own",
      "AKIAPLANTED00000AWS", "hunter2planted",     "MIIBplantedPEMbody",    "envplantedvalue",
      "cookieplantedvalue", "prompt planted text", "deepplantedvalue",
  };
  DiagnosticInput planted = DiagnosticInput::make(
      Severity::error, "provider", "provider.session.unhealthy", "provider_disconnected",
      "request with Authorization: Bearer tok3nBearerValue failed; key sk-planted0000openai; "
      "db postgres://app:hunter2planted@db.local/x");
  planted.details = {
      {"log", "-----BEGIN OPENSSH PRIVATE KEY-----\nMIIBplantedPEMbody\n-----END OPENSSH PRIVATE KEY-----\n"},
      {"headers", {{"Cookie", "cookieplantedvalue"}, {"X-Trace", "ghp_planted0000github"}}},
      {"environment", {{"ORVEX_API_KEY", "orvex_planted0000own"}, {"HOME", "envplantedvalue"}}},
      {"child", {{"A_1", 1}, {"B_2", 2}, {"C_3", 3}, {"D_4", 4}, {"HOME", "envplantedvalue"},
                 {"AWS_ACCESS", "AKIAPLANTED00000AWS"}, {"G_7", 7}, {"H_8", 8}}},
      {"prompt", "prompt planted text"},
      {"nested", {{"a", {{"b", {{"c", {{"d", {{"e", {{"f", "deepplantedvalue"}}}}}}}}}}}}},
  };
  planted.correlation.session_id = "ses_1";
  service->emit(std::move(planted));

  // The journal writer's own flush stores the row.
  ASSERT_EQ(service->flush(), 1u);

  std::string stored = database_bytes(roots.root());
  ASSERT_NE(stored.find("provider.session.unhealthy"), std::string::npos) << "the row was written";
  ASSERT_NE(stored.find("ses_1"), std::string::npos);
  for (const std::string& secret : secrets) EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace orvex::diagnostics
