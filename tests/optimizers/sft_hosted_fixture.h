// What the hosted fine-tuning tests share: an optimizer service over a temporary data root, the
// fake fine-tuning service in the environment (the Banking77 and Craftax variables cleared), a
// loopback listener to stand for a local evaluation slot, and helpers that start a fixture run
// with a fast pace and read back what it stored and asked.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "optimizers/hosted_sft/recipe.h"
#include "optimizers/hosted_sft/start.h"
#include "optimizers/runs/ingest.h"
#include "runs_fixture.h"
#include "support/fake_optimizer_services.h"

namespace orvex::optimizers::hosted_sft {

/// A TCP listener that never accepts, on `host` (any 127.0.0.0/8 address): enough for a probe.
class SlotListener {
 public:
  explicit SlotListener(const char* host = "127.0.0.1") : host_(host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &address.sin_addr);
    socklen_t length = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("listener");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SlotListener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string address() const { return host_ + ":" + std::to_string(port_); }

 private:
  std::string host_;
  int fd_ = -1;
  int port_ = 0;
};

/// A canonical fine-tuning event as the service pages it.
inline nlohmann::json sft_event(std::uint64_t sequence, const std::string& type = "sft.training.metrics",
                                nlohmann::json delta = {{"step", 1}}) {
  return {{"schema_version", "optimizer_event.v1"},
          {"sequence_number", sequence},
          {"type", type},
          {"delta", std::move(delta)}};
}

inline std::vector<nlohmann::json> sft_events(std::uint64_t from, std::uint64_t to) {
  std::vector<nlohmann::json> events;
  for (std::uint64_t n = from; n <= to; ++n) events.push_back(sft_event(n, "sft.training.metrics", {{"step", n}}));
  return events;
}

class SftHostedTest : public RunsTest {
 protected:
  using Script = test::FakeFineTuningService::Script;

  SftHostedTest() {
    roots_.env().set("ORVEX_OPTIMIZERS_SFT_SERVICE_URL", fake_.base_url());
    roots_.env().set("ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN", test::FakeFineTuningService::kToken);
    for (const char* name : {"ORVEX_SFT_BANKING77_TRAIN_JSONL", "ORVEX_CONTAINERS_BANKING77_URL", "CRAFTAX_URL",
                             "ORVEX_SFT_TRAIN_JSONL"}) {
      roots_.env().unset(name);
    }
  }

  /// Worker options with a fast pace whose exit readies exited_.
  WorkerOptions watched(std::chrono::milliseconds wait = std::chrono::milliseconds(1)) {
    auto done = std::make_shared<std::promise<void>>();
    exited_ = done->get_future();
    WorkerOptions options{wait, [done] { done->set_value(); }};
    options.retry = fast_retry();
    return options;
  }
  void wait_worker() { ASSERT_EQ(exited_.wait_for(std::chrono::seconds(120)), std::future_status::ready); }

  /// A fixture run stored "running" by an earlier application, no worker here, with the
  /// service's events 1 to `held` taken in.
  void stored_running(const std::string& id, std::uint64_t held) {
    OptimizerCreateRequest create;
    create.id = id;
    create.algorithm_id = "sft";
    create.source = "hosted";
    create.open_visual = false;
    create.summary = nlohmann::json{{"recipeId", kFixtureRecipe}};
    service_.create_internal(create);
    std::uint64_t cursor = 0;
    ingest_event_page(service_, id, nlohmann::json{{"run_id", id}, {"events", sft_events(1, held)}}, "sft", cursor);
    OptimizerRunRecord run = service_.get_run(id);
    run.status = "running";
    service_.persist_run(run);
  }

  /// Starts a fixture run that follows `script`.
  std::string start_fixture_run(Script script, std::chrono::milliseconds wait = std::chrono::milliseconds(1)) {
    fake_.script_next(std::move(script));
    OptimizerRecipeRunRequest request;
    request.recipe_id = kFixtureRecipe;
    request.open_visual = false;
    return start(service_, request, watched(wait)).run.id;
  }

  /// The run's stored events, all of them or those of one type.
  std::vector<OptimizerEventEnvelope> stored(const std::string& id, const std::string& type = "") {
    std::vector<OptimizerEventEnvelope> found;
    for (std::uint64_t after = 0;;) {
      const std::vector<OptimizerEventEnvelope> page = service_.events_after(id, after, 2000);
      if (page.empty()) return found;
      for (auto& e : page) {
        if (type.empty() || e.event_type == type) found.push_back(e);
      }
      after = page.back().sequence_number;
    }
  }
  std::vector<test::RecordedRequest> asked(const std::string& id, const std::string& tail = "") {
    return fake_.requests_to("/v1/runs/" + id + tail);
  }
  std::string page_target(const std::string& id, std::uint64_t after, int limit) {
    return "/v1/runs/" + id + "/optimizer-events?after_sequence=" + std::to_string(after) +
           "&limit=" + std::to_string(limit);
  }

  test::FakeFineTuningService fake_;
  std::future<void> exited_;
};

}  // namespace orvex::optimizers::hosted_sft
