// The tool loopback server under load, as its tool servers meet it (the bearer check, the Host
// check and the refusal tally included): GET /health with a valid token from 8 clients at once,
// each either keeping one connection alive for all its requests or opening a new connection per
// request (and asking the server to close it, as a one-call tool server does). The keep-alive
// case is also run while 200 attacking connections without the token stay open: half of them
// send a head that never ends, half send nothing, and each is opened again as soon as the server
// closes it, so the server keeps choosing whom to close.
//
// Reports requests per second over the whole run, the 50th and 99th percentile latency of one
// request (connection set-up included), and beside them the machine's load: the one-minute load
// average at the end of the run and the number of processors. A figure means little without it.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipc/route_table.h"
#include "ipc/tool_loopback_server.h"
#include "loopback_siege.h"

namespace {

using namespace orvex;

struct Server {
  Server() {
    char pattern[] = "/tmp/orvex-ipc-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    server = ipc::spawn_tool_loopback_server(root, ipc::RouteContext{}, std::make_shared<ipc::RouteTable>());
    port = server->server().port();
    host = "127.0.0.1:" + std::to_string(port);
  }
  ~Server() {
    server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::filesystem::path root;
  std::shared_ptr<ipc::ToolLoopbackServer> server;
  std::uint16_t port = 0;
  std::string host;
};

Server& server() {
  static Server one;
  return one;
}

void BM_Health(benchmark::State& state, bool keep_alive, bool attacked) {
  Server& target = server();
  std::unique_ptr<bench::Attack> attack = attacked ? std::make_unique<bench::Attack>(target.port, target.host) : nullptr;
  std::string request = "GET /health HTTP/1.1\r\nHost: " + target.host + "\r\nAuthorization: Bearer " +
                        target.server->connection().token + "\r\n" + (keep_alive ? "" : "Connection: close\r\n") +
                        "\r\n";
  bench::time_clients(state, target.port, request, keep_alive);
  if (attack) {
    state.counters["attackers"] = bench::Attack::kAttackers;
    state.counters["attackers_closed"] = static_cast<double>(attack->reopened());
  }
}

BENCHMARK_CAPTURE(BM_Health, keep_alive, true, false)
    ->Arg(5000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Health, keep_alive_under_attack, true, true)
    ->Arg(5000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Health, new_connection, false, false)
    ->Arg(1000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
