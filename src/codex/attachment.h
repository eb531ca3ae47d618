// Session: the live attachment of one conversation to a running agent child. It records the
// settings the agent was started with and holds the child's AppServer; CodexManager keeps one
// per attached conversation. Each start mints a new attachment id, which the child's readers
// carry too, so that an old reader or caller never removes a newer attachment.
//
// Thread safety: the settings never change after construction; the active turn has its own
// reader-writer lock.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "codex/transport.h"
#include "session/page_emitter.h"

namespace orvex::codex {

struct Session {
  std::string thread_id;        ///< the agent thread the attachment is bound to
  std::string model;            ///< the model the agent was started with
  std::string approval_policy;  ///< effective policy ("untrusted" when the start named none)
  std::string sandbox;          ///< effective sandbox mode ("workspace-write" when none)
  std::string workspace;        ///< the folder the agent runs in
  std::string base_url;         ///< the provider endpoint as the start request gave it
  std::string api_key;          ///< the provider key as the start request gave it
  std::string provider;         ///< the provider name ("custom" when the request named none)
  std::shared_ptr<AppServer> server;
  std::string attachment_id;  ///< UUID v4, minted at each start
  /// Where the child's events go when they cannot be journaled; null: nowhere.
  std::shared_ptr<session::PageEmitter> page;

  /// The latest turn started on this attachment; none at attach. The end of a turn keeps it.
  std::optional<std::string> active_turn() const {
    std::shared_lock lock(turn_mutex_);
    return active_turn_;
  }
  void set_active_turn(std::string turn_id) {
    std::unique_lock lock(turn_mutex_);
    active_turn_ = std::move(turn_id);
  }

 private:
  mutable std::shared_mutex turn_mutex_;
  std::optional<std::string> active_turn_;
};

}  // namespace orvex::codex
