#include "credentials/broker.h"

#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/report.h"
#include "core/url.h"

namespace orvex::credentials {

namespace {

http::ClientOptions upstream_options() {
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(900);
  options.max_redirects = 0;
  options.keep_connections = true;
  // The relay passes bodies through without keeping them; only the time limit bounds them.
  options.max_body_bytes = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return options;
}

std::string new_token() { return "odl_" + uuid_v4_simple() + uuid_v4_simple(); }

}  // namespace

BrokerState::BrokerState(std::shared_ptr<ReceiptStore> receipts, std::uint16_t port)
    : receipts_(std::move(receipts)), port_(port), client_(upstream_options()) {}

std::string BrokerState::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

LeaseGrant BrokerState::lease(const std::string& session_id, std::string_view upstream_base, std::string upstream_key,
                              std::string provider) {
  upstream_base = without_trailing_slashes(upstream_base);
  std::string token = new_token();
  auto lease = std::make_shared<const Lease>(Lease{std::string(upstream_base), std::move(upstream_key), session_id, std::move(provider)});
  std::string digest = sha256_hex(token);
  {
    // Both maps change under one lock, so no request can find the old token after this returns
    // or miss the new one.
    std::unique_lock lock(lease_mutex_);
    auto [held, inserted] = session_tokens_.try_emplace(session_id, digest);
    if (!inserted) {
      leases_.erase(held->second);
      held->second = digest;
    }
    leases_[digest] = Entry{token, std::move(lease)};
  }
  return LeaseGrant{base_url(), std::move(token)};
}

void BrokerState::begin_turn(const std::string& session_id, const std::string& turn_id) {
  std::unique_lock lock(turn_mutex_);
  session_turns_[session_id] = turn_id;
}

void BrokerState::revoke(const std::string& session_id) {
  {
    std::unique_lock lock(lease_mutex_);
    auto held = session_tokens_.find(session_id);
    if (held != session_tokens_.end()) {
      leases_.erase(held->second);
      session_tokens_.erase(held);
    }
  }
  {
    std::unique_lock lock(turn_mutex_);
    session_turns_.erase(session_id);
  }
  std::size_t dropped = receipts_ ? receipts_->discard_session(session_id) : 0;
  if (dropped > 0) {
    report(fmt::format("dropped {} settled receipt(s) undrained at close of session {}", dropped, session_id));
  }
}

std::shared_ptr<const Lease> BrokerState::lookup(std::string_view token) const {
  std::string digest = sha256_hex(token);
  std::shared_lock lock(lease_mutex_);
  auto found = leases_.find(digest);
  if (found == leases_.end() || !constant_time_equal(found->second.token, token)) return nullptr;
  return found->second.lease;
}

std::optional<std::string> BrokerState::current_turn(const std::string& session_id) const {
  std::shared_lock lock(turn_mutex_);
  auto found = session_turns_.find(session_id);
  if (found == session_turns_.end()) return std::nullopt;
  return found->second;
}

// --- the broker ---------------------------------------------------------------------------------

std::shared_ptr<CredentialBroker> CredentialBroker::start(std::shared_ptr<ReceiptStore> receipts) {
  ipc::LoopbackListener listener = with_context("bind the Orvex Desktop credential proxy to loopback",
                                                [] { return ipc::LoopbackListener::bind(0); });
  auto state = std::make_shared<BrokerState>(std::move(receipts), listener.port());
  return std::shared_ptr<CredentialBroker>(new CredentialBroker(std::move(state), std::move(listener)));
}

CredentialBroker::CredentialBroker(std::shared_ptr<BrokerState> state, ipc::LoopbackListener listener)
    : state_(std::move(state)) {
  ipc::ServerOptions options;
  options.own_host = listener.address();  // the agent reaches it only through the lease's base URL
  options.check_head = [state = state_](const ipc::HttpRequest& head) { return refuse_without_lease(*state, head); };
  options.on_accept_failure = [](const Error& error) {
    report("credential proxy stopped serving: " + error.chain());
  };
  server_ = ipc::serve_connections(
      std::move(listener), [state = state_](ipc::HttpRequest& request) { return proxy(state, request); },
      std::move(options));
}

CredentialBroker::~CredentialBroker() {
  if (server_) server_->stop();
}

std::string CredentialBroker::address() const { return server_->address(); }

}  // namespace orvex::credentials
