// Valid clients of a loopback server of ours, timed while attackers try to hold it: the
// exchange of one request, the attack of 200 connections without the token, and the clients'
// loop with its report (requests per second, 50th and 99th percentile latency, the machine's
// load). Shared by the benchmarks of the servers that only our own clients use.
#pragma once

#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_socket.h"

namespace orvex::bench {

/// Sends one request and reads its whole reply (the head, then content-length bytes). Throws
/// when the connection ends first or the status is not 200.
inline void exchange(int fd, const std::string& request, std::string& buffer) {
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

/// 200 connections without the token held open for as long as it lives: half send a head that
/// never ends, half send nothing, and each closed by the server is opened again at once.
class Attack {
 public:
  static constexpr int kAttackers = 200;

  Attack(std::uint16_t port, std::string host) : port_(port), host_(std::move(host)) {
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
  Attack(const Attack&) = delete;
  Attack& operator=(const Attack&) = delete;
  std::uint64_t reopened() const { return reopened_.load(); }

 private:
  void open(int index) {
    int fd = -1;
    try {
      fd = connect_to(port_);
    } catch (const std::exception&) {
      fds_[index] = -1;
      return;
    }
    if (index % 2 == 0) {
      std::string head = "GET /health HTTP/1.1\r\nHost: " + host_ + "\r\nX-Pad: ";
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

  std::uint16_t port_;
  std::string host_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> reopened_{0};
  std::thread thread_;
};

inline constexpr int kClients = 8;

/// Runs the benchmark's iterations: kClients clients each send `request` state.range(0) times
/// to 127.0.0.1:`port`, over one kept-alive connection or a new connection per request
/// (connecting again, at most four times, when the server closed it first), and reports the
/// figures as counters.
inline void time_clients(benchmark::State& state, std::uint16_t port, const std::string& request, bool keep_alive) {
  using Clock = std::chrono::steady_clock;
  const int per_client = static_cast<int>(state.range(0));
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
        int fd = keep_alive ? connect_to(port) : -1;
        for (int i = 0; i < per_client; ++i) {
          auto begin = Clock::now();
          if (!keep_alive) fd = connect_to(port);
          // A full server may close a kept-alive connection between two requests, and under
          // attack a new one before its head arrived: the client connects again, as a tool
          // server does, and the time counts.
          for (int attempt = 1;; ++attempt) {
            try {
              exchange(fd, request, buffer);
              break;
            } catch (const std::exception&) {
              if (attempt == 5) throw;
              ::close(fd);
              fd = connect_to(port);
              ++reconnects;
            }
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
  state.counters["max_us"] = latencies.back();
  state.counters["clients"] = kClients;
  state.counters["reconnects"] = static_cast<double>(reconnects.load());
  state.counters["load_1m"] = load[0];
  state.counters["cpus"] = static_cast<double>(std::thread::hardware_concurrency());
}

}  // namespace orvex::bench
