// What the credential proxy adds to each server-sent event it relays. A fake provider on
// 127.0.0.1 streams a Responses-style event stream one event at a time: it sends event i only
// once the client has received event i-1, and notes when it wrote it; the client notes when the
// event's last byte arrived. The same stream is read directly from the provider and through the
// proxy (lease check, upstream call, metering, relay), in the same run, so the difference of the
// two is what the proxy adds per event. Reports the 50th and 99th percentile and the mean of the
// per-event latency in microseconds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "credentials/broker.h"
#include "ipc/loopback_server.h"
#include "loopback_socket.h"

namespace {

using namespace orvex;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 200;

using bench::connect_to;

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string event(int index) {
  if (index + 1 < kEvents) {
    return "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"token " +
           std::to_string(index) + "\"}\n\n";
  }
  return "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_" +
         std::to_string(index) + "\",\"usage\":{\"input_tokens\":10,\"output_tokens\":200}}}\n\n";
}

// The provider: one streamed answer per connection, paced by the reader.
class Provider {
 public:
  Provider() : listener_(ipc::LoopbackListener::bind(0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Provider() {
    stopping_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }

  // Called by the reader once event `index` has fully arrived.
  void received(int index) {
    std::lock_guard lock(mutex_);
    received_ = index;
    changed_.notify_all();
  }
  std::vector<Clock::time_point> sent;

 private:
  void serve() {
    while (!stopping_) {
      pollfd ready{listener_.fd(), POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      try {
        answer(fd);
      } catch (...) {
      }
      ::close(fd);
    }
  }

  void answer(int fd) {
    std::string request;
    char buffer[4096];
    // The head and the two-byte body "{}".
    while (request.find("\r\n\r\n") == std::string::npos || request.size() < request.find("\r\n\r\n") + 6) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    {
      std::lock_guard lock(mutex_);
      received_ = -1;
    }
    sent.assign(kEvents, Clock::time_point{});
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < kEvents; ++i) {
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return received_ == i - 1; })) return;
      }
      std::string data = event(i);
      char size[16];
      int length = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      std::string chunk(size, static_cast<std::size_t>(length));
      chunk += data + "\r\n";
      sent[static_cast<std::size_t>(i)] = Clock::now();
      send_all(fd, chunk);
    }
    send_all(fd, "0\r\n\r\n");
  }

  ipc::LoopbackListener listener_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  int received_ = -1;
};

// Reads one streamed answer on `fd`, telling the provider of each whole event, and returns when
// each arrived.
std::vector<Clock::time_point> read_events(int fd, Provider& provider) {
  std::vector<Clock::time_point> arrived;
  std::string tail;
  char buffer[16384];
  while (static_cast<int>(arrived.size()) < kEvents) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) throw std::runtime_error("the stream ended early");
    tail.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = tail.find("\n\n")) != std::string::npos) {
      tail.erase(0, end + 2);
      arrived.push_back(Clock::now());
      provider.received(static_cast<int>(arrived.size()) - 1);
    }
  }
  // The rest of the answer, to its end, so that neither server sees the client vanish.
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  return arrived;
}

void report(benchmark::State& state, std::vector<double>& latencies) {
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["mean_us"] = std::accumulate(latencies.begin(), latencies.end(), 0.0) / static_cast<double>(latencies.size());
  state.counters["events"] = static_cast<double>(latencies.size());
}

void collect(std::vector<double>& latencies, const Provider& provider, const std::vector<Clock::time_point>& arrived) {
  for (int i = 0; i < kEvents; ++i) {
    auto delay = arrived[static_cast<std::size_t>(i)] - provider.sent[static_cast<std::size_t>(i)];
    latencies.push_back(std::chrono::duration<double, std::micro>(delay).count());
  }
}

void BM_EventsDirectFromProvider(benchmark::State& state) {
  Provider provider;
  std::vector<double> latencies;
  const std::string request = "POST /v1/responses HTTP/1.1\r\nHost: provider\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
  for (auto _ : state) {
    int fd = connect_to(provider.port());
    send_all(fd, request);
    std::vector<Clock::time_point> arrived = read_events(fd, provider);
    ::close(fd);
    collect(latencies, provider, arrived);
  }
  report(state, latencies);
}

void BM_EventsThroughCredentialProxy(benchmark::State& state) {
  Provider provider;
  auto receipts = std::make_shared<credentials::ReceiptStore>();
  std::shared_ptr<credentials::CredentialBroker> proxy = credentials::CredentialBroker::start(receipts);
  credentials::LeaseGrant grant =
      proxy->lease("bench", "http://127.0.0.1:" + std::to_string(provider.port()), "sk-provider", "Bench provider");
  proxy->begin_turn("bench", "turn");
  const std::string request = "POST /v1/responses HTTP/1.1\r\nHost: proxy\r\nConnection: close\r\nAuthorization: Bearer " + grant.token +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  std::vector<double> latencies;
  for (auto _ : state) {
    int fd = connect_to(proxy->port());
    send_all(fd, request);
    std::vector<Clock::time_point> arrived = read_events(fd, provider);
    ::close(fd);
    collect(latencies, provider, arrived);
  }
  if (receipts->drain_for_turn("bench", "turn").empty()) state.SkipWithError("no receipt was settled");
  report(state, latencies);
}

BENCHMARK(BM_EventsDirectFromProvider)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EventsThroughCredentialProxy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
