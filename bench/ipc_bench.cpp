// The tool loopback server under load: GET /health with a valid bearer token from 8 clients at
// once, each either keeping one connection alive for all its requests or opening a new
// connection per request (and asking the server to close it, as a one-call tool server does).
// Reports requests per second over the whole run and the 50th and 99th percentile latency of
// one request, connection set-up included.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipc/json_server.h"
#include "ipc/route_table.h"
#include "ipc/tool_loopback_server.h"
#include "loopback_socket.h"

namespace {

using namespace orvex;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;

struct Server {
  Server() {
    ipc::RouteContext context;
    auto routes = std::make_shared<ipc::RouteTable>();
    server = ipc::serve_json(ipc::LoopbackListener::bind(), [context, routes, token = token](ipc::JsonHttpRequest request) {
      return routes->route_request(context, token, request);
    });
  }
  std::string token = ipc::mint_token();
  std::unique_ptr<ipc::LoopbackServer> server;
};

using bench::connect_to;

// Sends one request and reads its whole reply (the head, then content-length bytes).
void exchange(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("send failed");
  }
  buffer.clear();
  std::size_t head_end = std::string::npos;
  std::size_t total = 0;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) throw std::runtime_error("connection ended early");
    buffer.append(chunk, static_cast<std::size_t>(got));
    if (head_end == std::string::npos && (head_end = buffer.find("\r\n\r\n")) != std::string::npos) {
      std::size_t at = buffer.find("content-length: ");
      total = head_end + 4 + std::stoul(buffer.substr(at + 16));
      if (buffer.compare(9, 3, "200") != 0) throw std::runtime_error("not 200: " + buffer);
    }
    if (head_end != std::string::npos && buffer.size() >= total) return;
  }
}

void BM_Health(benchmark::State& state, bool keep_alive) {
  static Server server;
  const int per_client = static_cast<int>(state.range(0));
  std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + server.token + "\r\n" +
                        (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
  std::vector<double> latencies;
  double seconds = 0;
  std::int64_t requests = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> measured(kClients);
    auto started = Clock::now();
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
      clients.emplace_back([&, client] {
        std::string buffer;
        measured[client].reserve(static_cast<std::size_t>(per_client));
        int fd = keep_alive ? connect_to(server.server->port()) : -1;
        for (int i = 0; i < per_client; ++i) {
          auto begin = Clock::now();
          if (!keep_alive) fd = connect_to(server.server->port());
          exchange(fd, request, buffer);
          if (!keep_alive) ::close(fd);
          measured[client].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        }
        if (keep_alive) ::close(fd);
      });
    }
    for (std::thread& client : clients) client.join();
    seconds += std::chrono::duration<double>(Clock::now() - started).count();
    for (const auto& one : measured) latencies.insert(latencies.end(), one.begin(), one.end());
    requests += static_cast<std::int64_t>(kClients) * per_client;
  }
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) { return latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]; };
  state.counters["requests_per_s"] = static_cast<double>(requests) / seconds;
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  state.counters["clients"] = kClients;
}

BENCHMARK_CAPTURE(BM_Health, keep_alive, true)->Arg(5000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Health, new_connection, false)
    ->Arg(1000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
