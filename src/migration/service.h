// MigrationService brings the database of the older local runtime into the application database
// behind a two-step, typed confirmation: scan lists the default legacy locations with what each
// holds, prepare inspects one file and turns it into a plan with estimated row counts, a token
// and a phrase, apply (given the token and the phrase as the user typed it) checks that the file
// has not changed and runs the import, and cancel drops a plan. Plans live only in memory.
//
// One instance exists for the life of the application, shared with the page commands. All
// operations may be called from any thread at once; file and database work runs on a task
// thread of the process pool (inline when the caller already is one), and the plan map's lock
// is never held across it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "migration/legacy_source.h"
#include "migration/receipt.h"
#include "storage/database.h"

namespace orvex::migration {

/// One inspected file, as scan and prepare see it.
struct LegacyCandidate {
  LegacyDetection detection;
  std::optional<std::string> source_fingerprint;  ///< present exactly for a recognised file
  bool already_migrated = false;                  ///< its identity has a stored receipt

  bool operator==(const LegacyCandidate&) const = default;
};

/// What the user confirms.
struct MigrationPlan {
  std::string confirmation_token;   ///< 32 lowercase hex digits
  std::string confirmation_phrase;  ///< "IMPORT {n} LEGACY RECORDS"
  std::string source_database;
  std::string source_fingerprint;
  std::string destination_database;
  std::string backup_directory;
  std::string expires_at;  ///< RFC 3339
  std::map<std::string, std::uint64_t> estimated_counts;
  std::vector<std::string> warnings;
};

struct MigrationApplyRequest {
  std::string confirmation_token;
  std::string confirmation_phrase;
};

/// camelCase keys in declaration order.
void to_json(nlohmann::ordered_json& j, const LegacyCandidate& candidate);
void to_json(nlohmann::ordered_json& j, const MigrationPlan& plan);

/// The warning of a recognised file with write-ahead-log or shared-memory files beside it.
inline constexpr std::string_view kSidecarWarning =
    "SQLite WAL/SHM sidecars are present. Apply uses a consistent snapshot and imports only from that "
    "backup; close the legacy Python runtime first when possible so the confirmed counts cannot change "
    "before snapshotting.";

class MigrationService {
 public:
  /// How long a plan may be confirmed.
  static constexpr std::chrono::seconds kPlanLifetime{600};
  /// How many plans may wait at once; preparing another drops expired ones, then the oldest.
  static constexpr std::size_t kMaxPendingPlans = 64;

  /// `clock` must outlive the service. Creates nothing on disk.
  MigrationService(storage::Database database, std::filesystem::path content_root, std::filesystem::path backup_dir,
                   const Clock& clock = SystemClock::instance());

  /// The three default locations (or none without a home folder), each inspected, in order.
  /// The first inspection that fails fails the scan.
  std::vector<LegacyCandidate> scan_default_candidates() const;

  /// Detects what `path` holds; for a recognised file also its fingerprint, whether it was
  /// migrated before, and the sidecar warning when "-wal" or "-shm" entries sit beside it.
  LegacyCandidate inspect_candidate(const std::filesystem::path& path) const;

  /// Whether runtime_settings has a row under `key`.
  bool has_receipt(const std::string& key) const;

  /// Inspects `source_path`, counts its rows and stores a plan under a new token.
  MigrationPlan prepare(const std::string& source_path);

  /// Uses up the plan of the request's token when its phrase matches byte for byte, checks that
  /// the legacy file is unchanged and imports it.
  MigrationReceipt apply(const MigrationApplyRequest& request);

  /// Drops the plan of `token`; whether there was one (expired or not).
  bool cancel(const std::string& token);

 private:
  struct PendingPlan {
    std::filesystem::path source_path;
    std::string source_fingerprint;
    std::string confirmation_phrase;
    Clock::WallTime expires_at;
  };
  struct Plans {
    std::mutex mutex;
    std::map<std::string, PendingPlan> by_token;
  };

  MigrationPlan prepare_sync(const std::string& source_path);
  MigrationReceipt apply_sync(const PendingPlan& plan) const;

  std::filesystem::path content_root_;
  std::filesystem::path backup_dir_;
  storage::Database database_;
  const Clock* clock_;
  std::shared_ptr<Plans> plans_ = std::make_shared<Plans>();
};

}  // namespace orvex::migration
