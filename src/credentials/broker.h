// The credential proxy: one loopback HTTP server per application through which the coding agent
// reaches a hosted model provider without ever holding the provider's key. For each conversation
// whose key is brokered the agent session manager takes a lease: a random bearer token bound to
// the conversation, the provider's origin and the real key. The agent is given the proxy's base
// URL and the token; every request it sends there is relayed to the provider with the real key
// (proxy.cpp) and metered into the ReceiptStore under the conversation and its current turn.
//
// Leases live in memory only. Re-leasing a conversation replaces its token at once; revoking it
// ends its token, its turn binding and its undrained receipts. Tokens are looked up by their
// SHA-256 and compared in constant time, so the time a lookup takes tells nothing about a token.
//
// Thread safety: every member may be called from any thread. The lease maps sit behind one
// reader-writer lock and the turn bindings behind another; an operation holds at most one of
// them, never while it waits on the network.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "codex/credentials.h"
#include "core/http_client.h"
#include "credentials/receipts.h"
#include "ipc/loopback_server.h"

namespace orvex::credentials {

/// What a lease stands for. Immutable; a request in flight keeps its own reference, so it
/// finishes even when the lease is revoked meanwhile.
struct Lease {
  /// Scheme, host and port of the provider, without trailing "/".
  std::string upstream_origin;
  /// The real provider key, sent upstream as a bearer token.
  std::string upstream_key;
  std::string session_id;
  /// The provider's name for failures and the log ("OpenRouter", "Orvex Cloud").
  std::string provider;
};

using codex::LeaseGrant;

/// The leases, the turn bindings, the upstream client and the receipt store, shared by the
/// broker and every connection of the proxy.
class BrokerState {
 public:
  BrokerState(std::shared_ptr<ReceiptStore> receipts, std::uint16_t port);

  /// A new token for the session, replacing its previous one (which stops working at once). The
  /// session's turn binding and receipts are kept. Never fails.
  LeaseGrant lease(const std::string& session_id, std::string_view upstream_base, std::string upstream_key,
                   std::string provider = "The model provider");
  /// Binds the session's current turn, replacing the previous one; a turn may be bound before
  /// any lease exists.
  void begin_turn(const std::string& session_id, const std::string& turn_id);
  /// Ends the session's lease, turn binding and undrained receipts (reported on standard error
  /// when there were any).
  void revoke(const std::string& session_id);
  /// The lease of exactly this token, or nullptr.
  std::shared_ptr<const Lease> lookup(std::string_view token) const;
  /// The session's current turn.
  std::optional<std::string> current_turn(const std::string& session_id) const;

  /// The client of every upstream call: 900 seconds per request, from connecting until the body
  /// has been read; redirects are relayed, not followed.
  const http::Client& client() const { return client_; }
  const std::shared_ptr<ReceiptStore>& receipts() const { return receipts_; }
  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:{port}".
  std::string base_url() const;

 private:
  struct Entry {
    std::string token;
    std::shared_ptr<const Lease> lease;
  };

  std::shared_ptr<ReceiptStore> receipts_;
  std::uint16_t port_;
  http::Client client_;
  mutable std::shared_mutex lease_mutex_;
  std::map<std::string, std::string> session_tokens_;  // session id → digest of its token
  std::unordered_map<std::string, Entry> leases_;       // digest of a token → the lease
  mutable std::shared_mutex turn_mutex_;
  std::map<std::string, std::string> session_turns_;
};

/// The running proxy. Created once at start-up; serves until the process ends or accepting
/// fails (reported on standard error as "credential proxy stopped serving: ..."). Implements the
/// agent session manager's view of it, so closing or restarting a conversation revokes its lease.
class CredentialBroker final : public codex::CredentialLeases {
 public:
  /// Binds 127.0.0.1 on a port the system picks and starts serving. Throws Error "bind the Orvex
  /// Desktop credential proxy to loopback" over the system's reason when it cannot bind.
  static std::shared_ptr<CredentialBroker> start(std::shared_ptr<ReceiptStore> receipts);

  /// Stops the server (tests; the application's broker lives until exit).
  ~CredentialBroker() override;
  CredentialBroker(const CredentialBroker&) = delete;
  CredentialBroker& operator=(const CredentialBroker&) = delete;

  LeaseGrant lease(const std::string& session_id, std::string_view upstream_base, std::string upstream_key,
                   std::string provider) override {
    return state_->lease(session_id, upstream_base, std::move(upstream_key), std::move(provider));
  }
  void begin_turn(const std::string& session_id, const std::string& turn_id) override {
    state_->begin_turn(session_id, turn_id);
  }
  void revoke(const std::string& session_id) override { state_->revoke(session_id); }

  /// "127.0.0.1:{port}".
  std::string address() const;
  std::uint16_t port() const { return state_->port(); }
  const std::shared_ptr<BrokerState>& state() const { return state_; }
  const std::shared_ptr<ReceiptStore>& receipts() const { return state_->receipts(); }

 private:
  CredentialBroker(std::shared_ptr<BrokerState> state, ipc::LoopbackListener listener);

  std::shared_ptr<BrokerState> state_;
  std::unique_ptr<ipc::LoopbackServer> server_;
};

// --- the request relay (proxy.cpp) --------------------------------------------------------------

/// The largest request body the proxy relays; a larger one is answered 413.
inline constexpr std::uint64_t kMaxRequestBodyBytes = 64ull * 1024 * 1024;

/// Answers one request of the agent: checks its lease, relays it to the lease's provider with the
/// real key and streams the provider's answer back, metered. Proxy failures are JSON errors
/// {"error":{"message":...}} with status 400, 401, 404, 413 or 502; the provider's own error
/// answers are relayed unchanged. Never throws.
ipc::HttpReply proxy(const std::shared_ptr<BrokerState>& state, ipc::HttpRequest& request);

/// The proxy's answer to a request head without a live lease (401), or nothing when it has one.
/// The server calls it before reading any body.
std::optional<ipc::HttpReply> refuse_without_lease(const BrokerState& state, const ipc::HttpRequest& request);

/// True for the headers that belong to one connection and are never relayed, nor the agent's
/// authorization and framing: te, host, trailer, upgrade, connection, keep-alive, authorization,
/// content-length, transfer-encoding, proxy-authenticate, proxy-authorization, proxy-connection
/// (any letter case). The relay also drops, both ways, the headers a "Connection" header names.
bool is_hop_by_hop(std::string_view name);

/// True for the provider API paths the agent uses: a path (without query) that ends in
/// "/responses", "/responses/compact", "/chat/completions" or "/models", made of visible ASCII
/// only, with no "." or ".." segment, no fragment, backslash or ';', and no escaped '/', '\',
/// '.' or '%' ("%2f", "%5c", "%2e", "%25" in any case). The relay also refuses a path the URL
/// layer would send in another form than it was received.
bool is_relayed_path(std::string_view path);

/// The reply {"error":{"message": message}} with the status and "content-type: application/json".
ipc::HttpReply json_error(int status, std::string_view message);

}  // namespace orvex::credentials
