// The optimizer side's loopback doors under siege. The runtime's authenticating proxy (in front
// of a stand-in runtime that answers /health) serves its key holder from 8 clients while 200
// connections without the key try to hold it; the tool loopback server with the optimizer routes
// serves GET /health from 8 clients while one token holder keeps 70 readiness waits open (16 of
// them wait, the rest are refused and stay connected). Each is timed with kept-alive connections
// and with a new connection per request.
//
// Reports requests per second, the 50th and 99th percentile and the largest latency of one
// request (connection set-up included), and the machine's load beside them.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "contract/shared.h"
#include "ipc/json_server.h"
#include "ipc/route_table.h"
#include "ipc/tool_loopback_server.h"
#include "loopback_siege.h"
#include "optimizer_bench_store.h"
#include "optimizers/manager/runtime.h"
#include "optimizers/routes.h"

namespace {

using namespace orvex;

constexpr std::string_view kKey = "orvex-opt-bench-key-0123456789";

// The proxy and the stand-in runtime behind it, one per process.
struct Proxy {
  std::unique_ptr<ipc::LoopbackServer> runtime = ipc::serve_json(
      ipc::LoopbackListener::bind(0),
      [](ipc::JsonHttpRequest) {
        ipc::JsonHttpResponse ok;
        ok.body = nlohmann::ordered_json{{"status", "ok"}};
        return ok;
      });
  std::unique_ptr<ipc::LoopbackServer> proxy = optimizers::manager::serve_sidecar_proxy(
      ipc::LoopbackListener::bind(0), optimizers::manager::ProxyConfig{std::string(kKey), "http://" + runtime->address(),
                                                                       nlohmann::json{{"status", "ok"}}, http::Client()});
};

Proxy& proxy() {
  static Proxy* one = new Proxy();
  return *one;
}

void BM_ProxyHealthUnderSiege(benchmark::State& state, bool keep_alive) {
  Proxy& target = proxy();
  const std::string host = target.proxy->address();
  bench::Attack attack(target.proxy->port(), host);
  const std::string request = "GET /health HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
                              std::string(kKey) + "\r\n" + (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
  bench::time_clients(state, target.proxy->port(), request, keep_alive);
  state.counters["attackers"] = bench::Attack::kAttackers;
  state.counters["attackers_closed"] = static_cast<double>(attack.reopened());
}

// The tool loopback server with the optimizer routes over the bench's optimizer service, and a
// run whose visual never becomes ready.
struct Tool {
  Tool() {
    shared->put(std::make_shared<optimizers::OptimizerService>(bench::optimizer_bench_store().service));
    auto routes = std::make_shared<ipc::RouteTable>();
    optimizers::register_routes(*routes);
    server = ipc::spawn_tool_loopback_server(bench::optimizer_bench_store().root / "ipc", ipc::RouteContext{shared},
                                             routes);
    optimizers::OptimizerCreateRequest run;
    run.id = "waited";
    run.algorithm_id = "gepa";
    run.open_visual = false;
    bench::optimizer_bench_store().service.create(run);
  }
  std::shared_ptr<contract::SharedObjects> shared = std::make_shared<contract::SharedObjects>();
  std::shared_ptr<ipc::ToolLoopbackServer> server;
};

Tool& tool() {
  static Tool* one = new Tool();
  return *one;
}

void BM_ToolHealthWhileWaitsAreOpen(benchmark::State& state, bool keep_alive) {
  Tool& target = tool();
  const std::uint16_t port = target.server->server().port();
  const std::string host = target.server->server().address();
  const std::string head = "Host: " + host + "\r\nAuthorization: Bearer " + target.server->connection().token + "\r\n";
  const std::string body = R"({"timeout_ms": 600000})";
  const std::string wait = "GET /v1/optimizers/runs/waited/ready HTTP/1.1\r\n" + head + "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<int> waits;
  for (int index = 0; index < 70; ++index) {
    waits.push_back(bench::connect_to(port));
    (void)::send(waits.back(), wait.data(), wait.size(), MSG_NOSIGNAL);
  }
  const std::string request =
      "GET /health HTTP/1.1\r\n" + head + (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
  bench::time_clients(state, port, request, keep_alive);
  state.counters["waits"] = static_cast<double>(waits.size());
  for (int fd : waits) ::close(fd);
}

BENCHMARK_CAPTURE(BM_ProxyHealthUnderSiege, keep_alive, true)
    ->Arg(2000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProxyHealthUnderSiege, new_connection, false)
    ->Arg(500)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToolHealthWhileWaitsAreOpen, keep_alive, true)
    ->Arg(2000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToolHealthWhileWaitsAreOpen, new_connection, false)
    ->Arg(500)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
