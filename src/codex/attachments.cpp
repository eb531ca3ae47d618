#include "codex/attachments.h"

#include <mutex>
#include <utility>

namespace orvex::codex {

std::shared_ptr<Session> Attachments::find(const std::string& session_id) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(session_id);
  return it == map_.end() ? nullptr : it->second;
}

std::optional<std::string> Attachments::attachment_id(const std::string& session_id) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(session_id);
  if (it == map_.end() || !it->second) return std::nullopt;
  return it->second->attachment_id;
}

std::shared_ptr<Session> Attachments::remove(const std::string& session_id,
                                             const std::optional<std::string>& attachment_id) {
  std::unique_lock lock(mutex_);
  auto it = map_.find(session_id);
  if (it == map_.end()) return nullptr;
  if (attachment_id && (!it->second || it->second->attachment_id != *attachment_id)) return nullptr;
  std::shared_ptr<Session> removed = std::move(it->second);
  map_.erase(it);
  return removed;
}

std::vector<std::string> Attachments::session_ids() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& entry : map_) ids.push_back(entry.first);
  return ids;
}

std::shared_ptr<Session> Attachments::replace(const std::string& session_id, std::shared_ptr<Session> live) {
  std::unique_lock lock(mutex_);
  std::shared_ptr<Session>& slot = map_[session_id];
  std::shared_ptr<Session> displaced = std::move(slot);
  slot = std::move(live);
  return displaced;
}

}  // namespace orvex::codex
