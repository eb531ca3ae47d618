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
#include "loopback_socket.h"

namespace {

using namespace orvex;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr int kAttackers = 200;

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

using bench::connect_to;

// Sends one request and reads its whole reply (the head, then content-length bytes). Throws
// when the connection ends first.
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

// 200 connections without the token held open for as long as it lives: each closed by the
// server is opened again at once. Bounded: it ends with the benchmark that made it.
class Attack {
 public:
  explicit Attack(const Server& target) : target_(target) {
    fds_.resize(kAttackers, -1);
    for (int index = 0; index < kAttackers; ++index) open(index);
    thread_ = std::thread([this] { hold(); });
  }
  ~Attack() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::uint64_t reopened() const { return reopened_.load(); }

 private:
  void open(int index) {
    int fd = -1;
    try {
      fd = connect_to(target_.port);
    } catch (const std::exception&) {
      fds_[index] = -1;
      return;
    }
    if (index % 2 == 0) {
      std::string head = "GET /health HTTP/1.1\r\nHost: " + target_.host + "\r\nX-Pad: ";
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    }
    fds_[index] = fd;
  }

  void hold() {
    std::vector<pollfd> polled(kAttackers);
    char sink[512];
    while (!stop_) {
      for (int index = 0; index < kAttackers; ++index) {
        if (fds_[index] < 0) open(index);
        polled[index] = {fds_[index], POLLIN, 0};
      }
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (int index = 0; index < kAttackers; ++index) {
        if (polled[index].revents == 0) continue;
        // Whatever the server says, it then closes: read to the end and come back.
        if (::recv(fds_[index], sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
        ::close(fds_[index]);
        fds_[index] = -1;
        ++reopened_;
      }
    }
  }

  const Server& target_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> reopened_{0};
  std::thread thread_;
};

void BM_Health(benchmark::State& state, bool keep_alive, bool attacked) {
  Server& target = server();
  std::unique_ptr<Attack> attack = attacked ? std::make_unique<Attack>(target) : nullptr;
  const int per_client = static_cast<int>(state.range(0));
  std::string request = "GET /health HTTP/1.1\r\nHost: " + target.host + "\r\nAuthorization: Bearer " +
                        target.server->connection().token + "\r\n" + (keep_alive ? "" : "Connection: close\r\n") +
                        "\r\n";
  std::vector<double> latencies;
  double seconds = 0;
  std::int64_t requests = 0;
  std::atomic<std::int64_t> reconnects{0};
  for (auto _ : state) {
    std::vector<std::vector<double>> measured(kClients);
    auto started = Clock::now();
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
      clients.emplace_back([&, client] {
        std::string buffer;
        measured[client].reserve(static_cast<std::size_t>(per_client));
        int fd = keep_alive ? connect_to(target.port) : -1;
        for (int i = 0; i < per_client; ++i) {
          auto begin = Clock::now();
          if (!keep_alive) fd = connect_to(target.port);
          try {
            exchange(fd, request, buffer);
          } catch (const std::exception&) {
            // A full server may close a kept-alive connection between two requests: the
            // client connects again, as a tool server does, and the time counts.
            if (!keep_alive) throw;
            ::close(fd);
            fd = connect_to(target.port);
            exchange(fd, request, buffer);
            ++reconnects;
          }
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
  double load[1] = {0};
  ::getloadavg(load, 1);
  state.counters["requests_per_s"] = static_cast<double>(requests) / seconds;
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  state.counters["clients"] = kClients;
  state.counters["load_1m"] = load[0];
  state.counters["cpus"] = static_cast<double>(std::thread::hardware_concurrency());
  if (attack) {
    state.counters["attackers"] = kAttackers;
    state.counters["attackers_closed"] = static_cast<double>(attack->reopened());
    state.counters["reconnects"] = static_cast<double>(reconnects.load());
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
