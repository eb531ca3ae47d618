// Refused requests as an attacker on the machine sends them: a flood of every kind against the
// real tool loopback server adds one journal row and costs no genuine diagnostic, and the tally
// reports by itself once its interval passes.
#include "ipc/refusal_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "ipc/tool_loopback_server.h"
#include "storage/storage.h"
#include "support/raw_http.h"
#include "support/recording_diagnostics.h"
#include "support/temp_dir.h"

namespace orvex::ipc {
namespace {

using nlohmann::json;

TEST(RefusalReport, AFloodOfRefusedRequestsBecomesOneRowAndDropsNoGenuineDiagnostic) {
  test::TempDir tmp;
  storage::Storage storage = storage::Storage::open(tmp / "data");
  auto service = diagnostics::DiagnosticsService::create(storage.database, tmp / "data" / "diagnostics");
  RouteContext context;
  context.diagnostics = service;
  // An interval longer than the test: the one report is the one the test asks for.
  auto server = spawn_tool_loopback_server(tmp / "data", context, std::make_shared<RouteTable>(), {},
                                           std::chrono::hours(1));
  const ToolConnection& connection = server->connection();
  const std::uint16_t port = server->server().port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string long_path = "/v1/visuals/vis_0f3a9c2b7d1e4a/" + std::string(500, 'a');

  // Far more refusals than the bus holds (8192 lesser events), five kinds in turn.
  const std::string kinds[] = {
      "GET " + long_path + " HTTP/1.1\r\n" + host + "\r\n",
      "POST /v1/visuals HTTP/1.1\r\n" + host + "Authorization: Bearer wrong\r\nContent-Length: 2\r\n\r\n{}",
      "GET /health HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer " + connection.token + "\r\n\r\n",
      "GET /health HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n\r\n",
      "GET /health HTTP/1.1 extra\r\n" + host + "\r\n",
  };
  constexpr int kRefused = 20'000;
  constexpr int kThreads = 4;
  std::atomic<int> next{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> attackers;
  for (int t = 0; t < kThreads; ++t) {
    attackers.emplace_back([&] {
      for (int index = next++; index < kRefused; index = next++) {
        test::RawReply reply = test::raw_exchange(port, kinds[index % 5]);
        if (reply.status != 401 && reply.status != 403 && reply.status != 400) ++unexpected;
      }
    });
  }
  // Genuine failures meanwhile: each is a diagnostic of its own.
  constexpr int kGenuine = 300;
  http::Client client;
  for (int index = 0; index < kGenuine; ++index) {
    http::Response reply =
        client.send(http::Request::post(connection.url + "/v1/nothing").bearer(connection.token).json(json::object()));
    ASSERT_EQ(reply.status, 400);
  }
  for (std::thread& attacker : attackers) attacker.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(server->refusals().report_now(), static_cast<std::uint64_t>(kRefused));

  service->flush();
  std::vector<diagnostics::DiagnosticRecord> rows = service->store().records_after(0, 100'000);
  std::map<std::string, int> by_event;
  for (const auto& row : rows) ++by_event[row.event.event];
  EXPECT_EQ(by_event, (std::map<std::string, int>{{"mcp.request.failed", kGenuine}, {"mcp.request.refused", 1}}));

  for (const auto& row : rows) {
    if (row.event.event != "mcp.request.refused") continue;
    const json& details = row.event.details;
    EXPECT_EQ(row.event.severity, diagnostics::Severity::warn);
    EXPECT_EQ(row.event.code, "mcp_request_refused");
    EXPECT_EQ(row.event.message, "refused 20000 loopback requests (foreign 8000, malformed 4000, unauthorized 8000)");
    EXPECT_EQ(details["refused"], kRefused);
    EXPECT_EQ(details["by_reason"], json({{"foreign", 8000}, {"malformed", 4000}, {"unauthorized", 8000}}));
    EXPECT_EQ(details["by_status"], json({{"400", 4000}, {"401", 8000}, {"403", 8000}}));
    // A few distinct paths, ids redacted and cut short; the malformed ones have none.
    std::vector<std::string> samples = details["sample_paths"].get<std::vector<std::string>>();
    EXPECT_EQ(samples.size(), 3u);
    for (const std::string& sample : samples) {
      EXPECT_LE(sample.size(), kRefusalSampleChars + 2) << sample;  // "…" is three bytes for one character
      EXPECT_EQ(sample.find("vis_0f3a9c2b7d1e4a"), std::string::npos) << sample;
    }
  }
  // Nothing is left to report.
  EXPECT_EQ(server->refusals().report_now(), 0u);
}

TEST(RefusalReport, ReportsByItselfOncePerIntervalAndWhatIsLeftWhenItGoes) {
  test::RecordingDiagnostics sink;
  auto reported = [&] {
    std::int64_t sum = 0;
    for (const auto& event : sink.events()) sum += event.details["refused"].get<std::int64_t>();
    return sum;
  };
  {
    RefusalReport report(sink.service(), std::chrono::milliseconds(20));
    report.count(Refusal::head_check, 401, "/health?token=x");
    report.count(Refusal::head_check, 401, "/health?token=y");
    report.count(Refusal::malformed, 431, "");
    for (int wait = 0; wait < 3000 && reported() < 3; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(reported(), 3);
    for (const auto& event : sink.events()) {
      EXPECT_EQ(event.event, "mcp.request.refused");
      EXPECT_LE(event.details["sample_paths"].size(), 1u);  // the query is no part of a sample
    }
    report.count(Refusal::foreign, 403, "/x");
  }
  std::vector<diagnostics::DiagnosticEvent> all = sink.events();
  EXPECT_EQ(reported(), 4);
  EXPECT_EQ(all.back().details["by_reason"], json({{"foreign", 1}}));
}

}  // namespace
}  // namespace orvex::ipc
