#include "codex/compactions.h"

#include <utility>

namespace orvex::codex {

void Compactions::set_source(const std::string& session_id, std::string source) {
  std::lock_guard lock(sources_mutex_);
  sources_.insert_or_assign(session_id, std::move(source));
}

std::optional<std::string> Compactions::take_source(const std::string& session_id) {
  std::lock_guard lock(sources_mutex_);
  auto it = sources_.find(session_id);
  if (it == sources_.end()) return std::nullopt;
  std::string source = std::move(it->second);
  sources_.erase(it);
  return source;
}

void Compactions::clear_source(const std::string& session_id) {
  std::lock_guard lock(sources_mutex_);
  sources_.erase(session_id);
}

std::optional<std::string> Compactions::source(const std::string& session_id) const {
  std::lock_guard lock(sources_mutex_);
  auto it = sources_.find(session_id);
  if (it == sources_.end()) return std::nullopt;
  return it->second;
}

bool Compactions::has_waiter(const std::string& session_id) const {
  std::lock_guard lock(waiters_mutex_);
  return waiters_.contains(session_id);
}

Oneshot<Compactions::Outcome>::Receiver Compactions::await_compaction(const std::string& session_id) {
  auto [sender, receiver] = Oneshot<Outcome>::create();
  std::optional<Oneshot<Outcome>::Sender> superseded;
  {
    std::lock_guard lock(waiters_mutex_);
    if (auto it = waiters_.find(session_id); it != waiters_.end()) {
      superseded = std::move(it->second);
      it->second = std::move(sender);
    } else {
      waiters_.emplace(session_id, std::move(sender));
    }
  }
  if (superseded) superseded->send(std::string("context compaction was superseded"));
  return std::move(receiver);
}

void Compactions::drop_waiter(const std::string& session_id) {
  std::optional<Oneshot<Outcome>::Sender> dropped;  // closed after the lock
  std::lock_guard lock(waiters_mutex_);
  if (auto it = waiters_.find(session_id); it != waiters_.end()) {
    dropped = std::move(it->second);
    waiters_.erase(it);
  }
}

void Compactions::complete(const std::string& session_id, Outcome outcome) {
  std::optional<Oneshot<Outcome>::Sender> waiter;
  {
    std::lock_guard lock(waiters_mutex_);
    if (auto it = waiters_.find(session_id); it != waiters_.end()) {
      waiter = std::move(it->second);
      waiters_.erase(it);
    }
  }
  if (waiter) waiter->send(std::move(outcome));
}

}  // namespace orvex::codex
