/*
 * Carries an approval from request to answer: registers and journals it, delivers the decision or
 * expiry to the requester's resolver, and keeps a grant for what was approved. Each approval's
 * resolved flag settles whether a decision or an expiry counts. The open approvals, that flag, the
 * remembered session approvals and the grants are guarded by separate mutexes. pending_mutex_ is
 * never held together with another of these, and no journal call runs under them; new steps must
 * keep to both. Host code enters through authorize_host, which tries the automatic answers first
 * and otherwise blocks until the user answers or the wait runs out.
 */
#include "approvals/broker.h"

#include <unistd.h>

#include <algorithm>

#include "approvals/policy.h"
#include "config/permissions.h"
#include "core/error.h"
#include "core/ids.h"

namespace orvex::approvals {

namespace {

using storage::EventSource;

// expire_restored_inner matches these texts against events of earlier runs, so changing one would
// leave the stored events unrecognized.
constexpr const char* kRequested = "approval.requested";
constexpr const char* kGranted = "approval.granted";
constexpr const char* kRejected = "approval.rejected";
constexpr const char* kExpired = "approval.expired";

// Expiry reasons. Each goes to the requester, into the journal's "reason", or, as with a timeout,
// to both.
constexpr const char* kNotPersisted = "request_not_persisted";
constexpr const char* kTimedOut = "approval_timed_out";
constexpr const char* kRestarted = "origin_unavailable_after_restart";

// The restart scan reads the journal in pages of this many events.
constexpr std::int64_t kRestartPage = 2000;

// An unknown, an answered and an expired approval share this text, so a caller cannot tell them
// apart.
Error no_longer_pending(const std::string& approval_id) {
  return Error("approval is no longer pending: " + approval_id);
}

}  // namespace

// One value for the whole process, such as "host-4211". Host approvals of one session therefore
// share an origin, and expire_origin closes them together.
std::string host_requester() { return "host-" + std::to_string(::getpid()); }

// --- HostDecisionResolver ----------------------------------------------------------------------

std::pair<std::shared_ptr<HostDecisionResolver>, Oneshot<HostAnswer>::Receiver> HostDecisionResolver::pair() {
  auto [sender, receiver] = Oneshot<HostAnswer>::create();
  return {std::shared_ptr<HostDecisionResolver>(new HostDecisionResolver(std::move(sender))), std::move(receiver)};
}

void HostDecisionResolver::send(HostAnswer answer) {
  std::optional<Oneshot<HostAnswer>::Sender> sender;
  {
    std::lock_guard lock(mutex_);
    // Swapped, not moved: a moved-from optional still holds a value, while the swap leaves sender_
    // empty, so a second call finds nothing to send.
    sender.swap(sender_);
  }
  // A receiver that is gone, or a second answer, goes nowhere.
  if (sender) sender->send(std::move(answer));
}

std::optional<std::string> HostDecisionResolver::resolve(const ApprovalDecision& decision) {
  // The answer is a variant: a decision from here, a reason text from expire. wait_for_host_answer
  // tells the two apart by the type it finds.
  send(decision);
  return decision.event_value();
}

std::optional<std::string> HostDecisionResolver::expire(const std::string& reason) {
  send(reason);
  return "expired";
}

// --- ApprovalBroker ----------------------------------------------------------------------------

struct ApprovalBroker::Pending {
  Pending(ApprovalKind k, ApprovalOrigin o, std::shared_ptr<ApprovalResolver> r)
      : kind(std::move(k)), origin(std::move(o)), resolver(std::move(r)) {}

  // The const members are read by several threads without a lock; only the flag needs its mutex.
  const ApprovalKind kind;
  const ApprovalOrigin origin;
  const std::shared_ptr<ApprovalResolver> resolver;
  // Turns true once, when a decision or an expiry is delivered. resolve holds the lock across
  // the delivery, so a decision and an expiry never both reach the requester.
  std::mutex resolved_mutex;
  bool resolved = false;
};

ApprovalBroker::ApprovalBroker(session::SessionPersistence journal) : ApprovalBroker(std::move(journal), Options{}) {}

ApprovalBroker::ApprovalBroker(session::SessionPersistence journal, Options options)
    : journal_(std::move(journal)), options_(options) {}

std::string ApprovalBroker::request(session::PageEmitter& page, ApprovalKind kind, ApprovalOrigin origin,
                                    std::shared_ptr<ApprovalResolver> resolver) {
  const std::string id = "approval-" + uuid_v4_simple();
  // The payload and the session id are taken before kind and origin are moved into the pending
  // entry.
  const nlohmann::json payload = kind.safe_payload(id);
  const std::string session_id = origin.session_id;
  auto pending = std::make_shared<Pending>(std::move(kind), std::move(origin), std::move(resolver));
  {
    // Registered before the event goes out, so that an answer prompted by the event finds the
    // approval.
    std::lock_guard lock(pending_mutex_);
    pending_.emplace(id, pending);
  }
  try {
    journal_.append_boundary_event(page, session_id, EventSource::Codex, kRequested, payload);
  } catch (...) {
    // Nobody was told of the request, so it is withdrawn and the requester is told why.
    {
      std::lock_guard lock(pending_mutex_);
      pending_.erase(id);
    }
    bool deliver = false;
    {
      // Another thread may have picked up the entry before the erase; the flag lets only one of
      // the two answer the requester.
      std::lock_guard lock(pending->resolved_mutex);
      deliver = !pending->resolved;
      pending->resolved = true;
    }
    if (deliver) {
      try {
        pending->resolver->expire(kNotPersisted);
      } catch (...) {
        // The journal's error is the one that matters to the caller.
      }
    }
    throw;
  }
  return id;
}

std::string ApprovalBroker::record_auto(session::PageEmitter& page, const std::string& session,
                                        const std::string& policy_label, const ApprovalKind& kind,
                                        const ApprovalDecision& decision) {
  // Checked first, so that an automatic decision the kind refuses leaves neither an event nor a
  // grant.
  kind.validate_decision(decision);
  const std::string id = "approval-auto-" + uuid_v4_simple();
  nlohmann::json payload = kind.safe_payload(id);
  payload["decision"] = decision.event_value();
  payload["policyAuto"] = true;
  payload["approvalPolicy"] = policy_label;
  if (decision.type == ApprovalDecision::Type::approve_with_cap) payload["cap"] = decision.cap;
  // The journal comes before the grant: when it throws, no grant exists for an approval that was
  // not recorded.
  journal_.append_boundary_event(page, session, EventSource::Codex, kGranted, payload);
  keep_grant(ApprovalGrant{id, session, kind, decision, true});
  return id;
}

std::optional<ApprovalDecision> ApprovalBroker::session_decision(const std::string& session_id,
                                                                 const ApprovalKind& kind) const {
  std::optional<std::string> key = kind.remembered_key();
  if (!key) return std::nullopt;
  std::lock_guard lock(remembered_mutex_);
  // Looked up together with the session, so what one session remembers does not count in another.
  if (!remembered_.contains({session_id, *key})) return std::nullopt;
  return ApprovalDecision::approve(ApprovalScope::session);
}

// Looks the approval up, checks it, delivers under the approval's own lock and journals last. A
// wrong session or a refused decision throws before anything changes, so the approval stays open
// for another answer.
std::optional<std::string> ApprovalBroker::resolve(session::PageEmitter& page, const std::string& session_id,
                                                   const std::string& approval_id, const ApprovalDecision& decision) {
  PendingRef pending;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(approval_id);
    if (it == pending_.end()) throw no_longer_pending(approval_id);
    pending = it->second;
  }
  if (pending->origin.session_id != session_id) throw Error("approval does not belong to session " + session_id);
  pending->kind.validate_decision(decision);

  std::optional<std::string> resolver_text;
  {
    std::lock_guard resolved(pending->resolved_mutex);
    // An expiry or another decision may have won between the lookup and this lock.
    if (pending->resolved) throw no_longer_pending(approval_id);
    // The grant is kept before the decision is delivered: a host caller reads it (its cap) as
    // soon as its wait ends. A failed delivery leaves the approval pending and unresolved, and
    // without a grant: the user may decide again.
    const bool grants = decision.type != ApprovalDecision::Type::reject;
    if (grants) keep_grant(ApprovalGrant{approval_id, session_id, pending->kind, decision, false});
    try {
      resolver_text = pending->resolver->resolve(decision);
    } catch (...) {
      if (grants) {
        std::lock_guard lock(grants_mutex_);
        grants_.erase(approval_id);
      }
      throw;
    }
    // Reached only after a successful delivery, so a failed one is not remembered. A kind without
    // a key adds nothing.
    if (decision.type == ApprovalDecision::Type::approve && decision.scope == ApprovalScope::session) {
      if (std::optional<std::string> key = pending->kind.remembered_key()) {
        std::lock_guard lock(remembered_mutex_);
        remembered_.insert({session_id, *key});
      }
    }
    // Set last: had the delivery thrown, the flag would still be false and a further resolve could
    // succeed.
    pending->resolved = true;
  }
  {
    // A second resolve that finds the entry before this erase still stops at the flag.
    std::lock_guard lock(pending_mutex_);
    pending_.erase(approval_id);
  }
  const bool rejected = decision.type == ApprovalDecision::Type::reject;

  nlohmann::json payload = {{"approvalId", approval_id},
                            {"kind", pending->kind.name()},
                            {"decision", decision.event_value()}};
  if (decision.type == ApprovalDecision::Type::approve_with_cap) payload["cap"] = decision.cap;
  if (resolver_text) {
    payload["resolverDecision"] = *resolver_text;
    if (pending->kind.as<ShellCommand>()) payload["appServerDecision"] = *resolver_text;
  }
  // The requester already has its answer, so an error here reaches the caller but takes back
  // neither the delivery nor the grant.
  journal_.append_boundary_event(page, session_id, EventSource::Codex, rejected ? kRejected : kGranted, payload);
  return resolver_text;
}

ApprovalDecision ApprovalBroker::decision_from_shell(const std::string& approval_id, std::string_view decision) const {
  PendingRef pending;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(approval_id);
    if (it == pending_.end()) throw no_longer_pending(approval_id);
    pending = it->second;
  }
  if (const auto* compute = pending->kind.as<PaidCompute>()) {
    // The page cannot name a cap: "once" approves the cap the request asked for.
    if (decision == "once") return ApprovalDecision::approve_with_cap(compute->requested_cap);
    if (decision == "always") throw Error("paid_compute approvals cannot be remembered");
  }
  return ApprovalDecision::from_shell_wire(decision);
}

bool ApprovalBroker::is_pending(const std::string& approval_id) const {
  // A snapshot only: the approval may be answered before the caller acts on the result, which is
  // why resolve looks it up again.
  std::lock_guard lock(pending_mutex_);
  return pending_.contains(approval_id);
}

std::size_t ApprovalBroker::expire_origin(session::PageEmitter& page, const ApprovalOrigin& origin,
                                          const std::string& reason) {
  std::vector<std::pair<std::string, PendingRef>> removed;
  {
    std::lock_guard lock(pending_mutex_);
    // Matches are only collected under the lock; resolvers and journal run in expire_removed once
    // it is released. erase returns the next position, so the loop steps forward itself only when
    // nothing was removed.
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->origin == origin) {
        removed.emplace_back(it->first, it->second);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return expire_removed(page, std::move(removed), reason);
}

std::size_t ApprovalBroker::expire_removed(session::PageEmitter& page,
                                           std::vector<std::pair<std::string, PendingRef>> removed,
                                           const std::string& reason) {
  std::size_t count = 0;
  for (const auto& [id, pending] : removed) {
    {
      // While resolve is delivering a decision, this waits for its outcome. Unlike resolve, the
      // flag is set before the delivery, so an expiry is final even when the resolver throws.
      std::lock_guard resolved(pending->resolved_mutex);
      if (pending->resolved) continue;  // a decision got there first
      pending->resolved = true;
    }
    // Counts what this call closed: of three removed approvals, one of them decided in the
    // meantime, the result is 2.
    ++count;
    std::optional<std::string> resolver_text;
    try {
      resolver_text = pending->resolver->expire(reason);
    } catch (...) {
      // The requester could not be told; the approval is closed all the same.
    }
    nlohmann::json payload = {{"approvalId", id}, {"kind", pending->kind.name()}, {"decision", "expired"}, {"reason", reason}};
    if (resolver_text) payload["resolverDecision"] = *resolver_text;
    // A failure leaves the rest of `removed` unanswered; their resolvers are released with it.
    journal_.append_boundary_event(page, pending->origin.session_id, EventSource::Codex, kExpired, payload);
  }
  return count;
}

std::size_t ApprovalBroker::expire_approval(session::PageEmitter& page, const std::string& approval_id,
                                            const std::string& reason) {
  std::vector<std::pair<std::string, PendingRef>> removed;
  {
    std::lock_guard lock(pending_mutex_);
    // An id that is no longer pending leaves the list empty and gives 0 without an error, so a
    // timeout may meet a decision that came first.
    if (auto it = pending_.find(approval_id); it != pending_.end()) {
      removed.emplace_back(it->first, it->second);
      pending_.erase(it);
    }
  }
  return expire_removed(page, std::move(removed), reason);
}

std::size_t ApprovalBroker::expire_session(session::PageEmitter& page, const std::string& session_id,
                                           const std::string& reason) {
  // Gathered first because expire_origin takes pending_mutex_ itself. The set holds each origin
  // once: three approvals from one requester and one from another make two calls and a total of 4.
  std::set<ApprovalOrigin> origins;
  {
    std::lock_guard lock(pending_mutex_);
    for (const auto& [id, pending] : pending_) {
      if (pending->origin.session_id == session_id) origins.insert(pending->origin);
    }
  }
  std::size_t total = 0;
  for (const ApprovalOrigin& origin : origins) total += expire_origin(page, origin, reason);
  return total;
}

std::size_t ApprovalBroker::expire_restored(session::PageEmitter& page) {
  // The exchange lets one caller through; others get 0 at once, even while the scan still runs. A
  // failure clears the flag so that the scan can be repeated, and approvals expired before the
  // failure are then closed by their own events.
  if (restored_expired_.exchange(true)) return 0;
  try {
    return expire_restored_inner(page);
  } catch (...) {
    restored_expired_.store(false);
    throw;
  }
}

std::size_t ApprovalBroker::expire_restored_inner(session::PageEmitter& page) {
  struct Open {
    std::string session_id;
    nlohmann::json payload;
    EventSource source;
  };
  static const std::vector<std::string> kinds = {kRequested, kGranted, kRejected, kExpired};

  // After the scan this holds the requests that no later grant, rejection or expiry has closed.
  std::unordered_map<std::string, Open> open;
  std::int64_t cursor = 0;
  for (;;) {
    std::optional<std::vector<storage::AppEvent>> batch = journal_.events_of_kinds_after(cursor, kinds, kRestartPage);
    if (!batch) break;  // no journal
    for (storage::AppEvent& event : *batch) {
      // The next page starts after the highest sequence seen. With 4500 matching events the pages
      // hold 2000, 2000 and 500, and the short one ends the loop; with exactly 4000 a third, empty
      // page does.
      cursor = std::max(cursor, event.sequence);
      const auto id = event.payload.is_object() ? event.payload.find("approvalId") : event.payload.end();
      if (id == event.payload.end() || !id->is_string()) continue;
      // Copied out because the payload that id points into may be moved into open below.
      const std::string approval_id = id->get<std::string>();
      if (event.kind == kRequested) {
        // A request without a session is passed over, since its expiry event would have no session
        // to go under.
        if (event.session_id) open[approval_id] = Open{*event.session_id, std::move(event.payload), event.source};
      } else {
        open.erase(approval_id);
      }
    }
    if (static_cast<std::int64_t>(batch->size()) < kRestartPage) break;
  }
  {
    // Approvals opened in this run have live requesters; they are not the previous run's.
    std::lock_guard lock(pending_mutex_);
    for (const auto& [id, pending] : pending_) open.erase(id);
  }
  for (const auto& [id, entry] : open) {
    const auto kind = entry.payload.find("kind");
    nlohmann::json payload = {{"approvalId", id},
                              {"kind", kind != entry.payload.end() && kind->is_string() ? *kind : "permission"},
                              {"decision", "expired"},
                              {"reason", kRestarted}};
    journal_.append_boundary_event(page, entry.session_id, entry.source, kExpired, payload);
  }
  return open.size();
}

// Tries the answers in a fixed order: what the session remembers, the policy, the user, and, for a
// sidecar action without a session, the operator's own command. Each path that returns has kept a
// grant under the returned id, which the caller can then look up or consume; a refusal is an
// Error.
std::string ApprovalBroker::authorize_host(session::PageEmitter& page, const ApprovalKind& kind,
                                           const std::optional<std::string>& session_id) {
  const std::string policy = config::desktop_permission_settings().approval_policy;
  if (session_id) {
    if (std::optional<ApprovalDecision> remembered = session_decision(*session_id, kind)) {
      return record_auto(page, *session_id, "remembered-session", kind, *remembered);
    }
  }
  if (std::optional<ApprovalDecision> decision = auto_decision(policy, kind)) {
    // Without a session, the event and the grant go under the fixed name "policy-auto".
    return record_auto(page, session_id.value_or("policy-auto"), policy, kind, *decision);
  }
  if (session_id) {
    auto [resolver, answer] = HostDecisionResolver::pair();
    // The broker holds the only reference to the resolver, so dropping the approval unanswered
    // closes the channel.
    std::string id = request(page, kind, ApprovalOrigin{*session_id, host_requester()}, std::move(resolver));
    return wait_for_host_answer(page, id, std::move(answer));
  }
  // With no session there is nobody to ask, so every other kind ends in the error below.
  if (kind.as<SidecarLifecycle>()) return record_auto(page, "operator", "operator-command", kind, operator_decision(kind));
  throw Error("this mutation requires an agent session for approval");
}

std::string ApprovalBroker::wait_for_host_answer(session::PageEmitter& page, const std::string& approval_id,
                                                 Oneshot<HostAnswer>::Receiver answer) {
  Recv<HostAnswer> received = answer.recv_for(options_.host_wait_limit);
  if (received.status() == RecvStatus::timed_out) {
    // If resolve is delivering a decision at this moment, the expiry waits for it and then sends
    // nothing, so the receive below gets the decision: an approval given at the last moment still
    // counts.
    expire_approval(page, approval_id, kTimedOut);
    // Either this expiry or a decision that got there first is in the channel now (or on its
    // way from a concurrent expiry that had already taken the approval).
    received = answer.recv();
  }
  // Empty when the resolver was released without sending, which closes the channel.
  if (!received) throw Error("approval waiter closed");
  if (const auto* decision = std::get_if<ApprovalDecision>(&*received)) {
    if (decision->type == ApprovalDecision::Type::reject) throw Error("approval rejected");
    return approval_id;
  }
  // After a timeout the text is "approval expired: approval_timed_out".
  throw Error("approval expired: " + std::get<std::string>(*received));
}

void ApprovalBroker::keep_grant(ApprovalGrant grant) {
  std::lock_guard lock(grants_mutex_);
  // The id is copied before the grant is moved into the map. Writing over an existing entry also
  // makes it unused again.
  std::string id = grant.approval_id;
  grants_.insert_or_assign(std::move(id), KeptGrant{std::move(grant), false});
}

std::optional<ApprovalGrant> ApprovalBroker::find_grant(const std::string& approval_id) const {
  std::lock_guard lock(grants_mutex_);
  auto it = grants_.find(approval_id);
  if (it == grants_.end()) return std::nullopt;
  // A copy, so the caller keeps no reference into the map once the lock is gone. Consumed grants
  // are returned too.
  return it->second.grant;
}

// Looks without claiming: another caller may consume the grant right after, so an action that may
// run once must go by consume_grant.
std::optional<ApprovalGrant> ApprovalBroker::find_unused_grant(const std::string& approval_id) const {
  std::lock_guard lock(grants_mutex_);
  auto it = grants_.find(approval_id);
  if (it == grants_.end() || it->second.consumed) return std::nullopt;
  return it->second.grant;
}

std::optional<ApprovalGrant> ApprovalBroker::consume_grant(const std::string& approval_id, std::string_view kind_name) {
  std::lock_guard lock(grants_mutex_);
  auto it = grants_.find(approval_id);
  // The test and the mark share one lock, so of two callers with the same id just one gets the
  // grant. A wrong kind name returns nothing and leaves the grant unused.
  if (it == grants_.end() || it->second.consumed || it->second.grant.kind.name() != kind_name) return std::nullopt;
  it->second.consumed = true;
  return it->second.grant;
}

void ApprovalBroker::release_grant(const std::string& approval_id) {
  std::lock_guard lock(grants_mutex_);
  auto it = grants_.find(approval_id);
  // The grant can be consumed once more after this; an unknown id changes nothing.
  if (it != grants_.end()) it->second.consumed = false;
}

}  // namespace orvex::approvals
