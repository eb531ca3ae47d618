// The readiness wait of a run's live visual and the cloud run list.
#include <algorithm>
#include <atomic>
#include <thread>

#include "core/error.h"
#include "optimizers/cloud/cloud_client.h"
#include "optimizers/runs/cloud_mirror.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers {

namespace {

// The readiness waits open in the process; each holds a connection of the tool loopback server.
std::atomic<std::size_t> open_waits{0};

// One wait's place among them, given back when the wait ends however it ends.
class WaitPlace {
 public:
  WaitPlace() {
    if (open_waits.fetch_add(1) >= kMaxReadinessWaits) {
      open_waits.fetch_sub(1);
      throw Error("too many readiness waits are open (" + std::to_string(kMaxReadinessWaits) +
                  "); wait again once one has ended");
    }
  }
  ~WaitPlace() { open_waits.fetch_sub(1); }
  WaitPlace(const WaitPlace&) = delete;
  WaitPlace& operator=(const WaitPlace&) = delete;
};

}  // namespace

nlohmann::json OptimizerService::await_visual_ready(const std::string& run_id, std::chrono::milliseconds timeout,
                                                    const std::function<bool()>& client_gone) const {
  using namespace std::chrono_literals;
  // A wait holds a loopback connection, so it is bounded as well as kept from spinning.
  timeout = std::clamp<std::chrono::milliseconds>(timeout, 50ms, 600000ms);
  const WaitPlace place;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const OptimizerRunRecord run = get_run(run_id);
    if (run.summary.is_object()) {
      auto receipt = run.summary.find("visualReadyReceipt");
      if (receipt != run.summary.end() && !receipt->is_null()) return *receipt;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Error("visual readiness receipt was not posted for `" + run_id + "`");
    }
    if (client_gone && client_gone()) throw Error("the caller of the readiness wait of `" + run_id + "` went away");
    std::this_thread::sleep_for(50ms);
  }
}

std::vector<nlohmann::json> OptimizerService::list_cloud(const std::optional<std::string>& algorithm,
                                                         const std::optional<std::string>& status,
                                                         std::optional<std::int64_t> limit) const {
  const nlohmann::json reply = cloud_client().list_runs(algorithm, status, limit);
  std::vector<nlohmann::json> runs = {reply};
  if (reply.is_array()) {
    runs = reply.get<std::vector<nlohmann::json>>();
  } else if (reply.is_object()) {
    auto listed = reply.find("runs");
    if (listed != reply.end() && listed->is_array()) runs = listed->get<std::vector<nlohmann::json>>();
  }
  // A run whose id could never be mirrored is not offered for mirroring.
  std::erase_if(runs, [&](const nlohmann::json& run) {
    if (!run.is_object()) return false;
    auto id = run.find("run_id");
    if (id == run.end()) id = run.find("id");
    return id != run.end() && id->is_string() && refuse_cloud_run_id(*this, id->get<std::string>()).has_value();
  });
  return runs;
}

}  // namespace orvex::optimizers
