// The approval broker: the one place where the coding agent, plugins, optimizer recipes and the
// loopback server ask the user for a decision. A requester hands over an ApprovalKind, the
// origin of the request and a resolver through which the answer reaches it; the broker keeps
// the request pending and journals "approval.requested". The user's answer arrives through the
// page command codex_approval_resolve and is checked, delivered, remembered (session-wide
// sidecar approvals only) and journaled as "approval.granted" or "approval.rejected". Decisions
// taken without the user are journaled through record_auto; requests nobody can answer any more
// are expired ("approval.expired"): at the end of a turn, when a waiter gives up, and once after
// a restart for what the previous run left open.
//
// The broker also keeps every grant it made (by the user or automatically) for the life of the
// process, so that a caller handed an approval id later (a prepared optimizer run's start) can
// check that it names a grant of the right kind, and consume it once.
//
// One broker lives for the application's life, shared by type with the page commands. Nothing
// of it is stored: the journal is its only record. All operations may be called from any thread
// at once; the waits (authorize_host) block only their caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "approvals/approval_kind.h"
#include "core/channels.h"
#include "session/persistence.h"

namespace orvex::approvals {

/// Who waits for an approval's answer: the conversation (session id) and the live requester in
/// it ("host-{process id}" for callers inside the application, the agent process's id for the
/// agent). Expiry works per origin.
struct ApprovalOrigin {
  std::string session_id;
  std::string requester;

  bool operator==(const ApprovalOrigin&) const = default;
  auto operator<=>(const ApprovalOrigin&) const = default;
};

/// The origin requester of callers inside this process: "host-{process id}".
std::string host_requester();

/// Put in a resolver's failure when the party that asked is gone for good (a stopped agent
/// process): the page's decision then fails with this code and message, and the failure's
/// developer rendering as detail, instead of the failure converted as usual.
struct RequesterGone {
  std::string code;
  std::string message;
};

/// How a decision reaches the party that asked. Implementations must be safe to call from any
/// thread; the broker calls each at most once per approval (resolve may be retried after it
/// failed).
class ApprovalResolver {
 public:
  virtual ~ApprovalResolver() = default;
  /// Delivers the decision. Returns the requester's own name for what it did, if it has one.
  /// Throws when it cannot deliver; the approval then stays pending.
  virtual std::optional<std::string> resolve(const ApprovalDecision& decision) = 0;
  /// Tells the requester that the approval expired for `reason`. Returns like resolve; a throw
  /// is ignored by the broker, which expires the approval all the same.
  virtual std::optional<std::string> expire(const std::string& reason) = 0;
};

/// What a host waiter receives: the decision, or the reason its approval expired.
using HostAnswer = std::variant<ApprovalDecision, std::string>;

/// The resolver of a caller inside the application that waits for the answer on a one-shot
/// channel. It delivers at most one answer; when it is dropped unanswered the receiver sees the
/// channel closed. Neither operation fails.
class HostDecisionResolver final : public ApprovalResolver {
 public:
  /// A new resolver and the receiving end of its channel.
  static std::pair<std::shared_ptr<HostDecisionResolver>, Oneshot<HostAnswer>::Receiver> pair();

  /// Sends the decision (once); returns its event text either way.
  std::optional<std::string> resolve(const ApprovalDecision& decision) override;
  /// Sends the reason (once); returns "expired" either way.
  std::optional<std::string> expire(const std::string& reason) override;

 private:
  explicit HostDecisionResolver(Oneshot<HostAnswer>::Sender sender) : sender_(std::move(sender)) {}
  void send(HostAnswer answer);

  std::mutex mutex_;
  std::optional<Oneshot<HostAnswer>::Sender> sender_;
};

/// A grant the broker made and still knows about.
struct ApprovalGrant {
  std::string approval_id;
  std::string session_id;  ///< the session text it was journaled under
  ApprovalKind kind;
  ApprovalDecision decision;
  bool automatic = false;  ///< decided by policy, memory or the operator rule
};

/// How long authorize_host waits for the user by default.
inline constexpr std::chrono::minutes kHostDecisionWaitLimit{15};

class ApprovalBroker {
 public:
  struct Options {
    /// The longest wait of authorize_host for the user's answer; after it the approval expires
    /// with the reason "approval_timed_out".
    std::chrono::milliseconds host_wait_limit = kHostDecisionWaitLimit;
  };

  /// A broker that journals through `journal`; a detached persistence (no runtime) writes no
  /// rows, sends its events to the page directly and has no journal to read at restart.
  explicit ApprovalBroker(session::SessionPersistence journal = {});
  ApprovalBroker(session::SessionPersistence journal, Options options);
  ApprovalBroker(const ApprovalBroker&) = delete;
  ApprovalBroker& operator=(const ApprovalBroker&) = delete;

  /// Opens an approval: a new id ("approval-" and 32 hex digits), pending until decided or
  /// expired, journaled as "approval.requested" with the kind's safe payload under the origin's
  /// session. When the journal append fails, the approval is withdrawn, the resolver told
  /// "request_not_persisted", and the append's error thrown.
  std::string request(session::PageEmitter& page, ApprovalKind kind, ApprovalOrigin origin,
                      std::shared_ptr<ApprovalResolver> resolver);

  /// Journals a decision taken without the user as "approval.granted" under `session` (which
  /// may be a placeholder such as "policy-auto") with "policyAuto" true and `policy_label` as
  /// "approvalPolicy", and returns its id ("approval-auto-..."). Throws the validation error of
  /// the decision or the journal's error; nothing is granted then.
  std::string record_auto(session::PageEmitter& page, const std::string& session, const std::string& policy_label,
                          const ApprovalKind& kind, const ApprovalDecision& decision);

  /// Approve for the session when this sidecar action was approved "always-this-session" in
  /// that session earlier in this run; nothing otherwise.
  std::optional<ApprovalDecision> session_decision(const std::string& session_id, const ApprovalKind& kind) const;

  /// Delivers the user's decision on a pending approval and journals it. Returns the resolver's
  /// text. Throws "approval is no longer pending: {id}", "approval does not belong to session
  /// {session_id}", the validation error, the resolver's error (the approval stays pending) or
  /// the journal's error (the decision was delivered).
  std::optional<std::string> resolve(session::PageEmitter& page, const std::string& session_id,
                                     const std::string& approval_id, const ApprovalDecision& decision);

  /// The decision a page text stands for on this pending approval: for paid compute "once" is
  /// approval within the request's own cap and "always" is refused ("paid_compute approvals
  /// cannot be remembered"); otherwise ApprovalDecision::from_shell_wire. Throws "approval is
  /// no longer pending: {id}" when it is not pending.
  ApprovalDecision decision_from_shell(const std::string& approval_id, std::string_view decision) const;

  /// Whether the approval is pending now.
  bool is_pending(const std::string& approval_id) const;

  /// Expires every pending approval of `origin`: tells each resolver `reason` and journals
  /// "approval.expired". Returns how many it expired; an approval whose decision is being or
  /// was delivered is dropped without counting. The first journal failure is thrown; approvals
  /// removed but not yet handled are then dropped unanswered.
  std::size_t expire_origin(session::PageEmitter& page, const ApprovalOrigin& origin, const std::string& reason);

  /// Expires the one pending approval `approval_id`: tells its resolver `reason` and journals
  /// "approval.expired". Returns 1, or 0 when it is no longer pending (its decision or expiry got
  /// there first). Throws the journal's error.
  std::size_t expire_approval(session::PageEmitter& page, const std::string& approval_id, const std::string& reason);

  /// expire_origin for every origin with pending approvals in the session; returns the sum.
  std::size_t expire_session(session::PageEmitter& page, const std::string& session_id, const std::string& reason);

  /// Once per run: journals "approval.expired" (reason "origin_unavailable_after_restart") for
  /// every approval the journal shows requested and never closed, except those opened in this
  /// run. Returns how many; 0 on every later call. A failure is thrown and a later call tries
  /// again.
  std::size_t expire_restored(session::PageEmitter& page);

  /// Asks permission for a mutation of the application itself. Decided without the user by a
  /// remembered session approval, by the configured approval policy, or (without a session, for
  /// sidecar actions) by the operator rule; otherwise asks the user and waits, at most the
  /// configured limit. Returns the id of the granting approval. Throws "approval rejected",
  /// "approval expired: {reason}", "approval waiter closed", "this mutation requires an agent
  /// session for approval", "unsupported approval policy `{policy}`", or the settings', the
  /// journal's or the validation's error.
  std::string authorize_host(session::PageEmitter& page, const ApprovalKind& kind,
                             const std::optional<std::string>& session_id);

  /// The grant of that id, if the broker made it in this run.
  std::optional<ApprovalGrant> find_grant(const std::string& approval_id) const;
  /// The grant of that id when no start has used it up (consume_grant).
  std::optional<ApprovalGrant> find_unused_grant(const std::string& approval_id) const;

  /// Uses up the receipt `approval_id` for one start: returns the grant when it is an approving
  /// grant of the kind named `kind_name` that was not used before, and marks it used; nothing
  /// otherwise (unknown, rejected, another kind, already used).
  std::optional<ApprovalGrant> consume_grant(const std::string& approval_id, std::string_view kind_name);
  /// Gives back a receipt that consume_grant used up for a start that then failed before
  /// anything ran, so the grant can still start it. Does nothing for an unknown id.
  void release_grant(const std::string& approval_id);

 private:
  struct Pending;
  using PendingRef = std::shared_ptr<Pending>;

  std::size_t expire_removed(session::PageEmitter& page, std::vector<std::pair<std::string, PendingRef>> removed,
                             const std::string& reason);
  std::size_t expire_restored_inner(session::PageEmitter& page);
  std::string wait_for_host_answer(session::PageEmitter& page, const std::string& approval_id,
                                   Oneshot<HostAnswer>::Receiver answer);
  void keep_grant(ApprovalGrant grant);

  session::SessionPersistence journal_;
  Options options_;

  mutable std::mutex pending_mutex_;
  std::unordered_map<std::string, PendingRef> pending_;

  mutable std::mutex remembered_mutex_;
  std::set<std::pair<std::string, std::string>> remembered_;

  struct KeptGrant {
    ApprovalGrant grant;
    bool consumed = false;
  };
  mutable std::mutex grants_mutex_;
  std::unordered_map<std::string, KeptGrant> grants_;

  std::atomic<bool> restored_expired_{false};
};

}  // namespace orvex::approvals
