/*
 * Runs the confirm-then-import flow for legacy databases. Preparing inspects a file, counts its
 * rows and parks a plan in a mutex-guarded map under a random token; applying takes that plan out
 * of the map, compares the file's fingerprint with the one in the plan and hands over to the
 * import. Scanning, preparing and applying pass through one helper that moves the work to a pool
 * thread and turns unexpected exceptions into Error. A plan can therefore be applied once, and
 * only while it is unexpired and its file still has the same fingerprint.
 */
#include "migration/service.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/ids.h"
#include "core/time.h"
#include "core/worker_pool.h"
#include "instance/user_dirs.h"
#include "migration/helpers.h"
#include "migration/legacy_import.h"

namespace orvex::migration {

namespace {

// Runs `work` on a task thread of the process pool and waits for it; inline when the caller
// already is a task thread (a page command), so that one command holds one thread. A worker
// that ends without a result (anything but an Error, or no thread to run on) becomes the
// error `lost`.
template <class F>
auto on_task_thread_of_pool(const char* lost, F&& work) -> decltype(work()) {
  using R = decltype(work());
  // Captures by reference, which holds because this function does not return before the work has
  // ended: it either runs inline or blocks in task.get().
  auto guarded = [&]() -> R {
    try {
      return work();
    } catch (const Error&) {
      // An Error already carries a message meant for the caller, so it passes unchanged; other
      // exceptions are wrapped below under the text of `lost`, with the original kept as the
      // cause.
      throw;
    } catch (...) {
      throw Error(lost).caused_by(to_error(std::current_exception()));
    }
  };
  if (on_task_thread()) return guarded();
  Task<R> task;
  try {
    task = process_pool().spawn_blocking(guarded);
  } catch (Error& e) {
    throw std::move(e).context(lost);
  }
  return task.get();
}

// symlink_status does not follow links, so a dangling link counts as present. If the lookup fails,
// for example for lack of permission, the answer is false.
bool entry_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

std::map<std::string, std::uint64_t> count_rows(const std::filesystem::path& path) {
  storage::Connection conn = open_read_only(path);
  std::map<std::string, std::uint64_t> counts;
  for (std::string_view table : kEntityKeys) {
    std::uint64_t count = 0;
    if (table_exists(conn, table)) {
      // The name comes from the fixed list of legacy tables.
      count = static_cast<std::uint64_t>(
          conn.query_value<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table)));
    }
    // Reached for missing tables too, so the result has an entry for each legacy table, with 0
    // where the file lacks it.
    counts.emplace(table, count);
  }
  return counts;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const LegacyCandidate& candidate) {
  j = nlohmann::ordered_json::object();
  j["detection"] = candidate.detection;
  // An absent fingerprint is written as null instead of dropping the key, so readers find the same
  // keys for every candidate.
  j["sourceFingerprint"] =
      candidate.source_fingerprint ? nlohmann::ordered_json(*candidate.source_fingerprint) : nlohmann::ordered_json();
  j["alreadyMigrated"] = candidate.already_migrated;
}

void to_json(nlohmann::ordered_json& j, const MigrationPlan& plan) {
  j = nlohmann::ordered_json::object();
  j["confirmationToken"] = plan.confirmation_token;
  j["confirmationPhrase"] = plan.confirmation_phrase;
  j["sourceDatabase"] = plan.source_database;
  j["sourceFingerprint"] = plan.source_fingerprint;
  j["destinationDatabase"] = plan.destination_database;
  j["backupDirectory"] = plan.backup_directory;
  j["expiresAt"] = plan.expires_at;
  j["estimatedCounts"] = nlohmann::ordered_json::object();
  for (const auto& [table, count] : plan.estimated_counts) j["estimatedCounts"][table] = count;
  j["warnings"] = plan.warnings;
}

MigrationService::MigrationService(storage::Database database, std::filesystem::path content_root,
                                   std::filesystem::path backup_dir, const Clock& clock)
    : content_root_(std::move(content_root)),
      backup_dir_(std::move(backup_dir)),
      database_(std::move(database)),
      clock_(&clock) {}

std::vector<LegacyCandidate> MigrationService::scan_default_candidates() const {
  return on_task_thread_of_pool("legacy migration scan worker", [&] {
    std::vector<LegacyCandidate> candidates;
    for (const std::filesystem::path& path : default_legacy_candidates(instance::home_dir())) {
      candidates.push_back(inspect_candidate(path));
    }
    return candidates;
  });
}

LegacyCandidate MigrationService::inspect_candidate(const std::filesystem::path& path) const {
  LegacyCandidate candidate;
  candidate.detection = detect_legacy_database(path);
  // An unrecognised file leaves here with no fingerprint and already_migrated false, so neither
  // the fingerprint nor the receipt lookup runs on it.
  if (!candidate.detection.is_legacy_runtime) return candidate;
  if (entry_exists(path.string() + "-wal") || entry_exists(path.string() + "-shm")) {
    candidate.detection.warnings.emplace_back(kSidecarWarning);
  }
  candidate.source_fingerprint = fingerprint_legacy_state(path);
  // The lookup key is built from the file's source identity, while the fingerprint above is kept
  // in the plan to detect later changes.
  candidate.already_migrated = has_receipt("legacy_migration:" + source_identity(path));
  return candidate;
}

bool MigrationService::has_receipt(const std::string& key) const {
  return database_.with_conn([&](storage::Connection& conn) {
    return conn.query_optional<std::int64_t>("SELECT 1 FROM runtime_settings WHERE key = ?1", key).has_value();
  });
}

MigrationPlan MigrationService::prepare(const std::string& source_path) {
  return on_task_thread_of_pool("legacy migration prepare worker", [&] { return prepare_sync(source_path); });
}

MigrationPlan MigrationService::prepare_sync(const std::string& source_path) {
  std::filesystem::path path(source_path);
  LegacyCandidate candidate = inspect_candidate(path);
  // Existence is tested first because a missing file is not recognised either and would otherwise
  // get the misleading message of the next check.
  if (!candidate.detection.exists) throw Error("legacy database does not exist: " + path.string());
  if (!candidate.detection.is_legacy_runtime) {
    throw Error("selected file is not a recognized Python local-runtime database");
  }
  if (candidate.already_migrated) throw Error("this legacy database already has a completed migration receipt");
  if (!candidate.source_fingerprint) throw Error("recognized legacy database has no fingerprint");

  MigrationPlan plan;
  plan.estimated_counts = count_rows(path);
  std::uint64_t total = 0;
  // The phrase carries the sum over the tables: 2 projects, 5 runs and 0 elsewhere give "IMPORT 7
  // LEGACY RECORDS".
  for (const auto& [table, count] : plan.estimated_counts) total += count;
  plan.confirmation_phrase = "IMPORT " + std::to_string(total) + " LEGACY RECORDS";
  plan.confirmation_token = uuid_v4_simple();
  Clock::WallTime expires_at = clock_->now() + kPlanLifetime;
  plan.source_database = path.string();
  plan.source_fingerprint = *candidate.source_fingerprint;
  plan.destination_database = database_.path().string();
  plan.backup_directory = backup_dir_.string();
  plan.expires_at = time::format_rfc3339(expires_at);
  plan.warnings = candidate.detection.warnings;

  // The pending copy holds what apply needs later. The lock is taken only now, after the file
  // work, so a slow inspection does not block other callers.
  PendingPlan pending{path, plan.source_fingerprint, plan.confirmation_phrase, expires_at};
  std::lock_guard lock(plans_->mutex);
  auto& plans = plans_->by_token;
  if (plans.size() >= kMaxPendingPlans) {
    // Plans nobody confirmed must not pile up: expired ones go first, then the oldest.
    std::erase_if(plans, [&](const auto& entry) { return entry.second.expires_at <= clock_->now(); });
    // Removes the plan with the earliest expiry until there is room, leaving at most 63 so that
    // the insertion below reaches 64 at most. As every plan gets the same lifetime, the earliest
    // expiry marks the oldest plan.
    while (plans.size() >= kMaxPendingPlans) {
      plans.erase(std::min_element(plans.begin(), plans.end(), [](const auto& a, const auto& b) {
        return a.second.expires_at < b.second.expires_at;
      }));
    }
  }
  plans.insert_or_assign(plan.confirmation_token, std::move(pending));
  return plan;
}

MigrationReceipt MigrationService::apply(const MigrationApplyRequest& request) {
  PendingPlan plan;
  {
    std::lock_guard lock(plans_->mutex);
    auto& plans = plans_->by_token;
    // Sweeping before the lookup makes an expired token fail exactly like an unknown one. The
    // comparison is inclusive: a plan prepared at second 0 is already gone at second 600.
    std::erase_if(plans, [&](const auto& entry) { return entry.second.expires_at <= clock_->now(); });
    auto found = plans.find(request.confirmation_token);
    if (found == plans.end()) throw Error("migration confirmation token is invalid or expired");
    // A wrong phrase throws before the erase, so the plan stays and the user can retype the phrase
    // until it expires.
    if (found->second.confirmation_phrase != request.confirmation_phrase) {
      throw Error("migration confirmation phrase does not match");
    }
    // Taken out under the lock and before the import starts: of two simultaneous calls with one
    // token only one finds the plan, and an import that fails needs a new prepare.
    plan = std::move(found->second);
    plans.erase(found);
  }
  return on_task_thread_of_pool("legacy migration apply worker", [&] { return apply_sync(plan); });
}

MigrationReceipt MigrationService::apply_sync(const PendingPlan& plan) const {
  // Recomputed before the destination is opened, so a changed file is refused without the import
  // having begun.
  if (fingerprint_legacy_state(plan.source_path) != plan.source_fingerprint) {
    throw Error("legacy database changed after confirmation; inspect and confirm again");
  }
  // The import gets a connection of its own, separate from the with_conn access that has_receipt
  // uses.
  storage::Connection destination = storage::connect(database_.path());
  return migrate_legacy_database(destination, database_.path(),
                                 LegacyMigrationOptions{plan.source_path, backup_dir_, content_root_});
}

bool MigrationService::cancel(const std::string& token) {
  // Needs the same lock as prepare and apply. Once apply has taken the plan out, cancelling
  // returns false and does not stop the import.
  std::lock_guard lock(plans_->mutex);
  return plans_->by_token.erase(token) > 0;
}

}  // namespace orvex::migration
