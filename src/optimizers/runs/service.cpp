#include "optimizers/runs/service.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/keyed_locks.h"
#include "core/report.h"
#include "core/time.h"
#include "diagnostics/service.h"
#include "optimizers/cloud/cloud_client.h"
#include "optimizers/runs/child_output.h"
#include "optimizers/runs/control_state.h"
#include "optimizers/runs/controls.h"
#include "optimizers/runs/fold.h"
#include "optimizers/runs/listing.h"
#include "optimizers/runs/projection.h"
#include "optimizers/runs/relationships.h"
#include "optimizers/runs/run_processes.h"
#include "optimizers/runs/store.h"

namespace orvex::optimizers {

namespace {

// Raised inside an append's transaction that would end a run whose processes were not yet ended.
struct EndProcessesFirst {};

// One run's projection and the run cursor it reflects.
struct CachedProjection {
  std::mutex mutex;
  std::uint64_t at = 0;
  Projection projection;
};

// The envelope as reading its stored payload gives it back, with every key the application holds
// taken out of it (names included): what producers append came from processes and services that
// may have printed one.
OptimizerEventEnvelope stored_form(const OptimizerEventEnvelope& event, const ChildRedaction& redaction) {
  return with_context("optimizer event " + event.stored_event_id(), [&] {
    nlohmann::json value = json::parse_value(event.serialize());
    redaction.json(value);
    OptimizerEventEnvelope stored = event_envelope_spec().read(value);
    stored.optimizer_run_id = event.optimizer_run_id;
    return stored;
  });
}

}  // namespace

struct OptimizerService::Shared {
  Shared(storage::Database database_in, storage::EventJournal journal_in, visual_registry::VisualRegistry* visuals_in,
         storage::CommittedEvents events_in, std::shared_ptr<plugins::OptimizerManager> manager_in)
      : database(std::move(database_in)),
        journal(std::move(journal_in)),
        visuals(visuals_in),
        events(std::move(events_in)),
        manager(std::move(manager_in)) {}

  storage::Database database;
  storage::EventJournal journal;
  visual_registry::VisualRegistry* visuals;
  storage::CommittedEvents events;
  std::shared_ptr<plugins::OptimizerManager> manager;

  // Serializes the live-visual openings of each run.
  KeyedLocks openings;
  // Serializes what ends or reconciles each run (run_work_lock).
  KeyedLocks run_work;

  // The store's last failure to take each run's events, until it takes them again
  // (tell_store_failure).
  std::mutex store_failures_mutex;
  std::unordered_map<std::string, std::string> store_failures;

  // The most events after its ending told of each run (tell_after_ending).
  std::mutex after_ending_mutex;
  std::unordered_map<std::string, std::size_t> after_ending_told;

  // Where the cloud operations get their client; empty for the resolved backend's.
  std::mutex cloud_mutex;
  std::function<cloud::CloudOptimizerClient()> cloud_client;

  mutable std::mutex diagnostics_mutex;
  std::shared_ptr<diagnostics::DiagnosticsService> diagnostics;

  // The runs' projections, most recently used first, with the bytes each was last counted at;
  // together they stay within `projection_budget` bytes.
  std::mutex projections_mutex;
  std::list<std::string> order;
  struct Entry {
    std::shared_ptr<CachedProjection> cached;
    std::list<std::string>::iterator place;
    std::size_t bytes = 0;
  };
  std::unordered_map<std::string, Entry> projections;
  std::size_t projection_bytes = 0;
  std::size_t projection_budget = kProjectionCacheBytes;

  std::shared_ptr<CachedProjection> find(const std::string& run_id) {
    std::lock_guard lock(projections_mutex);
    auto it = projections.find(run_id);
    if (it == projections.end()) return nullptr;
    order.splice(order.begin(), order, it->second.place);
    return it->second.cached;
  }

  // Drops the least recently used projections until the rest fit; call with the lock held.
  void trim_locked() {
    while (projection_bytes > projection_budget && !order.empty()) {
      auto it = projections.find(order.back());
      projection_bytes -= it->second.bytes;
      projections.erase(it);
      order.pop_back();
    }
  }

  void put(const std::string& run_id, std::shared_ptr<CachedProjection> cached, std::size_t bytes) {
    std::lock_guard lock(projections_mutex);
    auto it = projections.find(run_id);
    if (it != projections.end()) {
      projection_bytes -= it->second.bytes;
      it->second.cached = std::move(cached);
      it->second.bytes = bytes;
      order.splice(order.begin(), order, it->second.place);
    } else {
      order.push_front(run_id);
      projections.emplace(run_id, Entry{std::move(cached), order.begin(), bytes});
    }
    projection_bytes += bytes;
    trim_locked();
  }

  // The projection grew (or shrank) to `bytes` while it stayed in the cache.
  void recount(const std::string& run_id, const std::shared_ptr<CachedProjection>& cached, std::size_t bytes) {
    std::lock_guard lock(projections_mutex);
    auto it = projections.find(run_id);
    if (it == projections.end() || it->second.cached != cached) return;
    projection_bytes = projection_bytes - it->second.bytes + bytes;
    it->second.bytes = bytes;
    trim_locked();
  }

  void drop(const std::string& run_id, const std::shared_ptr<CachedProjection>& stale) {
    std::lock_guard lock(projections_mutex);
    auto it = projections.find(run_id);
    if (it == projections.end() || it->second.cached != stale) return;
    projection_bytes -= it->second.bytes;
    order.erase(it->second.place);
    projections.erase(it);
  }

  // After a committed append: folds the stored events into the run's projection when it stood
  // where the append began; a projection anywhere else is dropped (rebuilt on the next read).
  void advance(const std::string& run_id, std::uint64_t before, std::uint64_t after,
               const std::vector<OptimizerEventEnvelope>& stored) {
    std::shared_ptr<CachedProjection> cached = find(run_id);
    if (!cached) return;
    std::size_t bytes = 0;
    {
      std::lock_guard lock(cached->mutex);
      if (cached->at != before) {
        drop(run_id, cached);
        return;
      }
      for (const auto& event : stored) cached->projection.feed(event);
      cached->at = after;
      bytes = cached->projection.footprint();
    }
    recount(run_id, cached, bytes);
  }
};

OptimizerService::OptimizerService(storage::Database database, storage::EventJournal journal,
                                   visual_registry::VisualRegistry* visuals, storage::CommittedEvents events,
                                   std::shared_ptr<plugins::OptimizerManager> manager)
    : shared_(std::make_shared<Shared>(std::move(database), std::move(journal), visuals, std::move(events),
                                       std::move(manager))),
      controls_(std::make_shared<ControlState>()) {}

bool OptimizerService::attach_diagnostics(std::shared_ptr<diagnostics::DiagnosticsService> service) const {
  std::lock_guard lock(shared_->diagnostics_mutex);
  if (shared_->diagnostics) return false;
  shared_->diagnostics = std::move(service);
  return true;
}

std::shared_ptr<diagnostics::DiagnosticsService> OptimizerService::diagnostics() const {
  std::lock_guard lock(shared_->diagnostics_mutex);
  return shared_->diagnostics;
}

const std::shared_ptr<plugins::OptimizerManager>& OptimizerService::manager() const { return shared_->manager; }

visual_registry::VisualRegistry* OptimizerService::visuals() const { return shared_->visuals; }

const storage::Database& OptimizerService::database() const { return shared_->database; }

storage::SessionPlaceholder OptimizerService::session_placeholder() const { return shared_->journal.placeholder(); }

std::shared_ptr<std::mutex> OptimizerService::opening_lock(const std::string& run_id) const {
  return shared_->openings.lock_for(run_id);
}

std::shared_ptr<std::mutex> OptimizerService::run_work_lock(const std::string& run_id) const {
  return shared_->run_work.lock_for(run_id);
}

void OptimizerService::use_cloud_client(std::function<cloud::CloudOptimizerClient()> factory) const {
  std::lock_guard lock(shared_->cloud_mutex);
  shared_->cloud_client = std::move(factory);
}

cloud::CloudOptimizerClient OptimizerService::cloud_client() const {
  std::function<cloud::CloudOptimizerClient()> factory;
  {
    std::lock_guard lock(shared_->cloud_mutex);
    factory = shared_->cloud_client;
  }
  return factory ? factory() : cloud::CloudOptimizerClient::from_config();
}

std::vector<OptimizerRunRecord> OptimizerService::list(const OptimizerQuery& query) const {
  return shared_->database.run([&](storage::Connection& conn) { return list_runs(conn, query); });
}

std::vector<OptimizerRelationship> OptimizerService::relationships(const std::string& id) const {
  return shared_->database.run([&](storage::Connection& conn) { return load_relationships(conn, id); });
}

OptimizerRunRecord OptimizerService::persist_run(OptimizerRunRecord run) const {
  shared_->database.run_transaction([&](storage::Connection& conn) { upsert_run(conn, run); });
  return run;
}

OptimizerRunRecord OptimizerService::update_run(const std::string& run_id,
                                                const std::function<void(OptimizerRunRecord&)>& change) const {
  auto [run, event] = shared_->database.run_transaction([&](storage::Connection& conn) {
    OptimizerRunRecord current = load_run(conn, run_id);
    const OptimizerRunRecord before = current;
    change(current);
    // A run that ended keeps its ending, whoever writes it.
    if (is_finished_status(before.status)) {
      current.status = before.status;
      current.finished_at = before.finished_at;
    }
    upsert_run(conn, current);
    storage::AppEvent journaled = journal_run_updated(conn, current);
    return std::make_pair(std::move(current), std::move(journaled));
  });
  shared_->events.send(event);
  return run;
}

OptimizerRunRecord OptimizerService::get(const std::string& run_id) { return get_run(run_id); }

OptimizerRunRecord OptimizerService::get_run(const std::string& run_id) const {
  return shared_->database.run([&](storage::Connection& conn) { return load_run(conn, run_id); });
}

AppendOutcome OptimizerService::append(const std::string& run_id, const std::vector<OptimizerEventEnvelope>& events) const {
  return append_after_cursor(run_id, [&](const OptimizerRunRecord&) { return events; });
}

AppendOutcome OptimizerService::append_after_cursor(const std::string& run_id, const EventBuilder& build) const {
  struct Written {
    OptimizerRunRecord run;
    storage::AppEvent event;
    std::uint64_t before = 0;
    std::vector<OptimizerEventEnvelope> stored;
    std::optional<std::string> cap_breach;
    std::size_t after_ending = 0;
  };
  const ChildRedaction redaction;
  // The ending of a run whose worker lives here is stored only once nothing carrying the run's
  // mark runs any more: an append that would end the run first ends them, outside the
  // transaction, and is then made again on the run as it stands.
  const auto write = [&](bool processes_ended) {
    return shared_->database.run_transaction([&](storage::Connection& conn) {
      Written w;
      w.run = load_run(conn, run_id);
      w.before = w.run.cursor_seq;
      const bool broken_before = paid_compute_violation(w.run).has_value();
      const std::vector<OptimizerEventEnvelope> events = build(w.run);
      for (const OptimizerEventEnvelope& given : events) {
        if (given.optimizer_run_id != w.run.id) throw Error("event optimizer_run_id mismatch");
      }
      if (!events.empty() && is_finished_status(w.run.status) && optimizers::holds_ending(conn, run_id)) {
        // Nothing is stored after the run's ending (and that is said): not what its processes
        // and services write, nor a state of theirs the application fetched late.
        w.after_ending = events.size();
      } else {
        if (!processes_ended && has_live_worker(run_id) && std::any_of(events.begin(), events.end(), ends_run)) {
          throw Error::typed(EndProcessesFirst{}, "the run's processes are ended before its ending");
        }
        // The numbers the batch's held events would have taken, given back to the events after
        // them: a producer numbers its batch from the cursor it read, and a repeat among it (a
        // page read again) must not leave a hole where it was numbered.
        std::uint64_t given_back = 0;
        for (const OptimizerEventEnvelope& given : events) {
          // Folded and projected in the form it is stored in (a null item or error is no value),
          // and refused here when that form could not be read back.
          OptimizerEventEnvelope event = stored_form(given, redaction);
          // An event known only by its number keeps it: that number is its identity.
          if (event.event_id) event.sequence_number -= std::min(given_back, event.sequence_number);
          // An event the run already holds is not folded again, so the run and the slices
          // projected from the stored log always agree; any other is stored above the cursor.
          if (place_event(conn, w.run.cursor_seq, event) == Placement::held) {
            ++given_back;
            continue;
          }
          apply_event_to_run(w.run, event);
          w.run.cursor_seq = event.sequence_number;
          w.stored.push_back(std::move(event));
        }
        // The cursor row once per batch, where its last stored event left it.
        if (!w.stored.empty()) upsert_event_cursor(conn, w.run.id, w.run.cursor_seq, w.stored.back().occurred_at);
      }
      // A cap broken by this append ends the run here, once; its work is stopped after COMMIT.
      w.cap_breach = end_on_cap_breach(w.run, broken_before);
      upsert_run(conn, w.run);
      w.event = journal_run_updated(conn, w.run);
      return w;
    });
  };
  Written written;
  try {
    try {
      written = write(false);
    } catch (const Error& failure) {
      if (!error_is<EndProcessesFirst>(failure)) throw;
      end_run_marked_processes(*this, run_id);
      written = write(true);
    }
  } catch (const Error& failure) {
    if (error_is<storage::SqliteError>(failure)) tell_store_failure(run_id, failure.chain());
    throw;
  }
  tell_store_failure(run_id, std::nullopt);
  shared_->advance(run_id, written.before, written.run.cursor_seq, written.stored);
  shared_->events.send(written.event);
  if (written.cap_breach) stop_for_cap(written.run, *written.cap_breach);
  if (written.after_ending > 0) tell_after_ending(run_id, written.after_ending);
  return AppendOutcome{std::move(written.run), std::move(written.event), written.after_ending};
}

void OptimizerService::tell_store_failure(const std::string& run_id, const std::optional<std::string>& failure) const {
  {
    std::lock_guard lock(shared_->store_failures_mutex);
    auto known = shared_->store_failures.find(run_id);
    if (!failure) {
      // The store takes the run's events again: the update this append journals says so.
      if (known != shared_->store_failures.end()) shared_->store_failures.erase(known);
      return;
    }
    if (known != shared_->store_failures.end() && known->second == *failure) return;
    shared_->store_failures[run_id] = *failure;
  }
  // Nothing of this can be journaled: the page hears it without a journal row.
  storage::AppEvent event;
  event.event_id = "evt_" + uuid_v4();
  event.source = storage::EventSource::System;
  event.kind = "optimizer.run.store_failed";
  event.payload = {{"optimizerRunId", run_id}, {"message", *failure}};
  event.created_at = time::now_rfc3339();
  shared_->events.send(event);
}

void OptimizerService::tell_after_ending(const std::string& run_id, std::size_t count) const {
  {
    // A refresh offers the same lines again: only more of them than were last told is news.
    std::lock_guard lock(shared_->after_ending_mutex);
    std::size_t& told = shared_->after_ending_told[run_id];
    if (count <= told) return;
    told = count;
  }
  tell("optimizer.events.after_ending", "optimizer_events_after_ending",
       std::to_string(count) + (count == 1 ? " event" : " events") + " came to optimizer run " + run_id +
           " after its ending and " + (count == 1 ? "was" : "were") + " not stored",
       {{"optimizerRunId", run_id}, {"count", count}});
}

void OptimizerService::tell(const std::string& name, const std::string& code, const std::string& message,
                            nlohmann::json details) const {
  std::shared_ptr<diagnostics::DiagnosticsService> service = diagnostics();
  if (!service) {
    report(message);
    return;
  }
  auto input = diagnostics::DiagnosticInput::make(diagnostics::Severity::warn, "optimizers", name, code, message);
  input.details = std::move(details);
  service->emit(std::move(input));
}

bool OptimizerService::append_ending(const std::string& run_id, const EventBuilder& build) const {
  if (is_finished_status(get_run(run_id).status)) return false;
  bool ended = false;
  append_after_cursor(run_id, [&](const OptimizerRunRecord& run) -> std::vector<OptimizerEventEnvelope> {
    if (is_finished_status(run.status)) return {};
    std::vector<OptimizerEventEnvelope> events = build(run);
    ended = !events.empty();
    return events;
  });
  return ended;
}

std::optional<std::string> OptimizerService::end_on_cap_breach(OptimizerRunRecord& run, bool broken_before) {
  check_paid_compute_caps(run.usage);
  if (broken_before) return std::nullopt;
  std::optional<std::string> breach = paid_compute_violation(run);
  if (breach && !is_finished_status(run.status)) {
    run.status = "cancelled";
    run.finished_at = time::now_rfc3339();
    run.error = nlohmann::json{{"message", "paid-compute cap exceeded: " + *breach}};
  }
  return breach;
}

storage::AppEvent OptimizerService::journal_run_updated(storage::Connection& conn, const OptimizerRunRecord& run) const {
  storage::EventAppend update;
  update.kind = "optimizer.run.updated";
  update.source = storage::EventSource::System;
  update.session_id = run.session_ref;
  update.payload = {{"optimizerRunId", run.id}, {"status", run.status}, {"cursorSeq", run.cursor_seq}};
  return storage::append_event(conn, update, shared_->journal.placeholder());
}

void OptimizerService::broadcast(const storage::AppEvent& event) const { shared_->events.send(event); }

OptimizerRunRecord OptimizerService::append_events(const std::string& run_id,
                                                   const std::vector<OptimizerEventEnvelope>& events) {
  return append(run_id, events).run;
}

std::vector<OptimizerEventEnvelope> OptimizerService::events_after(const std::string& run_id, std::uint64_t after_seq,
                                                                   std::optional<std::int64_t> limit) const {
  return shared_->database.run(
      [&](storage::Connection& conn) { return load_events_after(conn, run_id, after_seq, limit); });
}

bool OptimizerService::has_event_id(const std::string& run_id, const std::string& event_id) const {
  return shared_->database.run([&](storage::Connection& conn) { return has_stored_event(conn, run_id, event_id); });
}

bool OptimizerService::holds_ending(const std::string& run_id) const {
  return shared_->database.run([&](storage::Connection& conn) { return optimizers::holds_ending(conn, run_id); });
}

std::unordered_set<std::string> OptimizerService::event_ids(const std::string& run_id) const {
  return shared_->database.run([&](storage::Connection& conn) { return stored_event_ids(conn, run_id); });
}

std::uint64_t OptimizerService::source_cursor(const std::string& run_id) const {
  return shared_->database.run([&](storage::Connection& conn) { return last_source_sequence(conn, run_id); });
}

std::optional<OptimizerEventEnvelope> OptimizerService::last_event_of_type(const std::string& run_id,
                                                                            const std::string& type) const {
  return shared_->database.run([&](storage::Connection& conn) -> std::optional<OptimizerEventEnvelope> {
    std::optional<std::string> payload = conn.query_optional<std::string>(
        "SELECT payload_json FROM optimizer_events WHERE optimizer_run_id = ?1 AND event_type = ?2 "
        "ORDER BY sequence_number DESC LIMIT 1",
        run_id, type);
    if (!payload) return std::nullopt;
    return OptimizerEventEnvelope::deserialize(*payload);
  });
}

std::vector<OptimizerStateSlice> OptimizerService::project_slices(const std::string& run_id, std::uint64_t cursor,
                                                                  const std::optional<std::string>& slice_id) const {
  std::vector<OptimizerStateSlice> slices = shared_->database.run([&](storage::Connection& conn) {
    OptimizerRunRecord run = load_run(conn, run_id);
    return project_from_events(run, load_events_upto(conn, run_id, cursor));
  });
  if (slice_id) {
    std::erase_if(slices, [&](const OptimizerStateSlice& s) { return s.slice_id != *slice_id; });
  }
  return slices;
}

template <class F>
auto OptimizerService::with_projection(OptimizerRunRecord& run, F&& use) const {
  // A projection ahead of the run as the caller read it (an append committed since) serves the
  // run as it stands now, read again, rather than one rebuilt from the whole log: under a stream
  // of appends nearly every read would find it ahead, and each rebuild would cost the whole log.
  for (int reread = 0;; ++reread) {
    std::shared_ptr<CachedProjection> cached = shared_->find(run.id);
    if (!cached) break;
    std::unique_lock lock(cached->mutex);
    if (cached->at == run.cursor_seq) return use(cached->projection);
    if (cached->at < run.cursor_seq) {
      // Behind the run: only the events it lacks are folded in.
      std::vector<OptimizerEventEnvelope> missing = shared_->database.run([&](storage::Connection& conn) {
        return load_events_between(conn, run.id, cached->at, run.cursor_seq);
      });
      for (const auto& event : missing) cached->projection.feed(event);
      cached->at = run.cursor_seq;
      auto result = use(cached->projection);
      const std::size_t bytes = cached->projection.footprint();
      lock.unlock();
      shared_->recount(run.id, cached, bytes);
      return result;
    }
    if (reread == 3) break;
    lock.unlock();
    run = get_run(run.id);
  }
  // Missing, or still ahead of the run after it was read again: rebuilt from the stored events
  // up to its cursor.
  auto rebuilt = std::make_shared<CachedProjection>();
  rebuilt->at = run.cursor_seq;
  std::vector<OptimizerEventEnvelope> events =
      shared_->database.run([&](storage::Connection& conn) { return load_events_upto(conn, run.id, run.cursor_seq); });
  for (const auto& event : events) rebuilt->projection.feed(event);
  auto result = use(rebuilt->projection);
  const std::size_t bytes = rebuilt->projection.footprint();
  shared_->put(run.id, std::move(rebuilt), bytes);
  return result;
}

std::size_t OptimizerService::projection_cache_bytes() const {
  std::lock_guard lock(shared_->projections_mutex);
  return shared_->projection_bytes;
}

void OptimizerService::limit_projection_cache(std::size_t bytes) const {
  std::lock_guard lock(shared_->projections_mutex);
  shared_->projection_budget = bytes;
  shared_->trim_locked();
}

void OptimizerService::bring_projection_to(const OptimizerRunRecord& run) const {
  OptimizerRunRecord current = run;
  with_projection(current, [](const Projection&) { return 0; });
}

OptimizerStateSlice OptimizerService::get_state(const std::string& run_id, const std::string& slice_id,
                                                std::optional<std::uint64_t> at_seq) const {
  OptimizerRunRecord run = get_run(run_id);
  std::optional<OptimizerStateSlice> found;
  // A slice of the whole log is made from the log, which the projection kept does not hold.
  if (at_seq || is_log_slice(slice_id)) {
    std::vector<OptimizerStateSlice> slices = project_slices(run_id, at_seq.value_or(run.cursor_seq), slice_id);
    if (!slices.empty()) found = std::move(slices.front());
  } else {
    found = with_projection(run, [&](const Projection& p) { return p.slice(run, slice_id); });
  }
  if (!found) throw Error("state slice not found: " + slice_id);
  return std::move(*found);
}

std::vector<OptimizerStateSlice> OptimizerService::get_state_batch(
    const std::string& run_id, const std::optional<std::vector<std::string>>& slice_ids,
    std::optional<std::uint64_t> at_seq) const {
  OptimizerRunRecord run = get_run(run_id);
  // Slices of the whole log are made from the log, which the projection kept does not hold.
  const bool log = !slice_ids || std::any_of(slice_ids->begin(), slice_ids->end(),
                                             [](const std::string& id) { return is_log_slice(id); });
  std::vector<OptimizerStateSlice> slices =
      at_seq || log ? project_slices(run_id, at_seq.value_or(run.cursor_seq), std::nullopt)
                    : with_projection(run, [&](const Projection& p) { return p.slices(run, slice_ids); });
  if (slice_ids) {
    std::erase_if(slices, [&](const OptimizerStateSlice& s) {
      return std::find(slice_ids->begin(), slice_ids->end(), s.slice_id) == slice_ids->end();
    });
  }
  return slices;
}

nlohmann::json OptimizerService::stage_eval_candidates(const eval_candidates::EvalStageCandidatesRequest& request) const {
  return eval_candidates::stage(database(), request);
}

}  // namespace orvex::optimizers
