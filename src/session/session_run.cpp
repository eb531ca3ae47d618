#include "session/session_run.h"

#include <array>
#include <initializer_list>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "session/session_service.h"
#include "storage/journal.h"

namespace orvex::session {
namespace {

constexpr std::array<std::string_view, 6> kSessionWords = {"created",     "ready",  "running",
                                                           "interrupted", "failed", "closed"};
constexpr std::array<std::string_view, 6> kRunWords = {"created",     "running", "completed",
                                                       "interrupted", "failed",  "cancelled"};

template <class E>
bool listed(E to, std::initializer_list<E> allowed) {
  for (E candidate : allowed) {
    if (candidate == to) return true;
  }
  return false;
}

}  // namespace

std::string_view status_text(SessionStatus status) { return kSessionWords.at(static_cast<size_t>(status)); }
std::string_view status_text(RunStatus status) { return kRunWords.at(static_cast<size_t>(status)); }

SessionStatus parse_session_status(std::string_view text) {
  for (size_t i = 0; i < kSessionWords.size(); ++i) {
    if (kSessionWords[i] == text) return static_cast<SessionStatus>(i);
  }
  throw Error("unknown session status: " + std::string(text));
}

RunStatus parse_run_status(std::string_view text) {
  for (size_t i = 0; i < kRunWords.size(); ++i) {
    if (kRunWords[i] == text) return static_cast<RunStatus>(i);
  }
  throw Error("unknown run status: " + std::string(text));
}

bool session_transition_allowed(SessionStatus from, SessionStatus to) {
  using S = SessionStatus;
  if (from == to) return true;
  switch (from) {
    case S::Created: return listed(to, {S::Ready, S::Running, S::Failed, S::Closed});
    case S::Ready: return listed(to, {S::Running, S::Failed, S::Closed});
    case S::Running: return listed(to, {S::Ready, S::Interrupted, S::Failed, S::Closed});
    case S::Interrupted: return listed(to, {S::Ready, S::Running, S::Closed});
    case S::Failed: return listed(to, {S::Ready, S::Running, S::Closed});
    case S::Closed: return false;
  }
  return false;
}

void check_session_transition(SessionStatus from, SessionStatus to) {
  if (!session_transition_allowed(from, to)) {
    throw Error("invalid session transition: " + std::string(status_text(from)) + " -> " + std::string(status_text(to)));
  }
}

bool run_transition_allowed(RunStatus from, RunStatus to) {
  using R = RunStatus;
  if (from == to) return true;
  switch (from) {
    case R::Created: return listed(to, {R::Running, R::Failed, R::Cancelled});
    case R::Running: return listed(to, {R::Completed, R::Interrupted, R::Failed, R::Cancelled});
    default: return false;  // terminal
  }
}

void check_run_transition(RunStatus from, RunStatus to) {
  if (!run_transition_allowed(from, to)) {
    throw Error("invalid run transition: " + std::string(status_text(from)) + " -> " + std::string(status_text(to)));
  }
}

bool is_terminal(RunStatus status) { return status != RunStatus::Created && status != RunStatus::Running; }

std::optional<SessionStatus> session_status_after_run(RunStatus run_status) {
  switch (run_status) {
    case RunStatus::Completed: return SessionStatus::Ready;
    case RunStatus::Interrupted: return SessionStatus::Interrupted;
    case RunStatus::Failed: return SessionStatus::Failed;
    case RunStatus::Cancelled: return SessionStatus::Ready;
    default: return std::nullopt;
  }
}

bool has_visible_char(std::string_view text) { return !is_blank(text); }

void check_id(std::string_view kind, std::string_view id) {
  if (id.size() > 256 || !has_visible_char(id)) {
    throw Error(std::string(kind) + " id must contain 1..=256 characters");
  }
}

nlohmann::json json_value(std::string_view text) {
  std::optional<nlohmann::json> value = json::try_parse_value(text);
  return value ? std::move(*value) : nlohmann::json();
}

std::optional<nlohmann::json> optional_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return json::try_parse_value(*text);
}

std::string json_column_text(const nlohmann::json& value) { return json::dump_compact(value); }

bool json_strictly_equal(const nlohmann::json& a, const nlohmann::json& b) {
  using T = nlohmann::json::value_t;
  const bool a_int = a.is_number_integer();  // signed or unsigned
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!a_int || !b_int) return false;
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      // One side is unsigned: equal only when the signed side is non-negative and the same.
      const nlohmann::json& u = a.is_number_unsigned() ? a : b;
      const nlohmann::json& s = a.is_number_unsigned() ? b : a;
      std::int64_t signed_value = s.get<std::int64_t>();
      return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!json_strictly_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case T::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_strictly_equal(it.value(), *other)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

storage::AppEvent journal_mutation(storage::Connection& conn, MutationEvent event) {
  storage::EventAppend append;
  append.created_at = event.now;
  append.session_id = std::move(event.session_id);
  append.run_id = std::move(event.run_id);
  append.source = event.source;
  append.kind = std::string(event.kind);
  append.payload = std::move(event.payload);
  append.command_id = std::move(event.command_id);
  return storage::append_event(conn, append, ensure_placeholder_session);
}

}  // namespace orvex::session
