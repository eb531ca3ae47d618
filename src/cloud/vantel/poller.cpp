/*
 * Follows one remote runtime per task, passing its events and projections to a queue. Each pass of
 * the loop runs a tick that reads pages from the cursor, checks and normalizes them, sends what is
 * new and then refreshes the projection if it is due. Cursor, backoff and projection time live in
 * the loop, so they carry over from tick to tick. A transient failure is reported and retried
 * after a growing delay, while other failures send a final stop notice and end the task. The
 * poller class keeps at most one task per key.
 */
#include "cloud/vantel/poller.h"

#include <algorithm>
#include <limits>
#include <random>

#include "cloud/vantel/client.h"
#include "core/error.h"

namespace orvex::cloud::vantel {

namespace {

using std::chrono::milliseconds;

// A random whole number of milliseconds from 0 to `bound`, both included.
milliseconds jitter_up_to(std::int64_t bound) {
  // One generator per thread, so concurrent pollers draw without a lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> draw(0, bound);
  return milliseconds(draw(generator));
}

// Holds only references: the cursor and the projection time it advances belong to the loop and
// outlast the tick.
class Tick {
 public:
  Tick(const VantelClient& client, const PollTarget& target, const PollConfig& config, CursorState& cursor,
       const PollUpdates::Sender& sender, const Clock& clock, Clock::SteadyTime& next_projection_at,
       const std::stop_token& stop)
      : client_(client),
        target_(target),
        config_(config),
        cursor_(cursor),
        sender_(sender),
        clock_(clock),
        next_projection_at_(next_projection_at),
        stop_(stop) {}

  // One tick: event pages while they come full, then the projection when it is due. Returns
  // whether any page brought a new event; throws the failure that ended the tick.
  bool run() {
    bool got_events = false;
    const std::uint64_t max_pages = std::max<std::uint64_t>(config_.max_pages, 1);
    // At least 1, so that an empty page always counts as short and ends the paging.
    const std::size_t full_page = std::max<std::size_t>(config_.page_limit, 1);
    for (std::uint64_t pages = 1;; ++pages) {
      std::vector<VantelEvent> page = read_page();
      const std::size_t read = page.size();
      std::vector<NormalizedVantelEvent> fresh;
      try {
        fresh = cursor_.ingest(std::move(page));
      } catch (const Error& failure) {
        throw protocol_error(failure);
      }
      if (!fresh.empty()) {
        got_events = true;
        // Waits while the queue is full; false when the ingestion task is gone.
        if (!sender_.send(PollUpdate{PollUpdate::Events{std::move(fresh), cursor_.cursor()}}, stop_)) {
          throw receiver_closed();
        }
      }
      // A short page means the stream is caught up. With a limit of 100, pages of 100, 100 and 40
      // end after the third, or earlier if max_pages is reached. Replayed events count towards a
      // full page.
      if (read < full_page || pages >= max_pages) break;
    }
    if (clock_.steady_now() < next_projection_at_) return got_events;
    RuntimeProjection projection = target_.kind == RuntimeKind::Async ? client_.async_runtime(stop_)
                                                                      : client_.sync_session(target_.runtime_id, stop_);
    if (target_.kind == RuntimeKind::Async && projection.async_identity_drifted()) {
      throw protocol_error("Async Vantel compatibility identity drifted");
    }
    if (!sender_.send(PollUpdate{std::move(projection)}, stop_)) throw receiver_closed();
    // Moved on only after the send succeeded, so a failed read or send leaves the projection due
    // on the next tick.
    next_projection_at_ = clock_.steady_now() + config_.projection_interval;
    return got_events;
  }

 private:
  std::vector<VantelEvent> read_page() {
    if (target_.kind == RuntimeKind::Async) return client_.async_events(cursor_.cursor(), config_.page_limit, stop_);
    return client_.sync_events(target_.runtime_id, cursor_.cursor(), config_.page_limit, stop_);
  }

  static Error receiver_closed() { return protocol_error("poll update receiver closed"); }

  const VantelClient& client_;
  const PollTarget& target_;
  const PollConfig& config_;
  CursorState& cursor_;
  const PollUpdates::Sender& sender_;
  const Clock& clock_;
  Clock::SteadyTime& next_projection_at_;
  const std::stop_token& stop_;
};

}  // namespace

PollConfig provider_poll_config() { return PollConfig{}; }

// Accepts only the direct successor of the cursor. From cursor 5, a page of 4, 5, 6, 7 yields 6
// and 7 and leaves the cursor at 7; a following 9 throws, since 8 is missing.
std::vector<NormalizedVantelEvent> CursorState::ingest(std::vector<VantelEvent> page) {
  std::vector<NormalizedVantelEvent> accepted;
  for (VantelEvent& event : page) {
    event.validate();
    if (event.runtime_id != runtime_id_) throw Error("Vantel event runtime identity drifted");
    if (event.sequence <= cursor_) continue;  // handed on before: a replayed page is harmless
    if (event.sequence != cursor_ + 1) throw Error("Vantel event sequence gap after " + std::to_string(cursor_));
    if (seen_.contains(event.event_id)) throw Error("Vantel event id was reused");
    seen_.insert(event.event_id);
    recent_.push_back(event.event_id);
    // The set and the queue hold the same ids; dropping the oldest from both bounds memory, so
    // reuse is detected only among the latest kRecentIds accepted events.
    if (recent_.size() > kRecentIds) {
      seen_.erase(recent_.front());
      recent_.pop_front();
    }
    cursor_ = event.sequence;
    accepted.push_back(normalize_event(std::move(event)));
  }
  return accepted;
}

// With a base of 1000 ms and a cap of 5000 ms the delays are 1000, 2000, 4000, then 5000, each
// plus up to a fifth at random. The jitter comes after the cap, so a wait can reach 6000 ms.
std::pair<std::uint32_t, milliseconds> Backoff::next() {
  if (attempts_ < std::numeric_limits<std::uint32_t>::max()) ++attempts_;
  milliseconds delay = std::min(current_, cap_);
  // Comparing with half the cap first keeps the doubling from overflowing.
  current_ = current_ > cap_ / 2 ? cap_ : std::min(current_ * 2, cap_);
  std::int64_t bound = delay.count() / 5;
  if (bound >= 1) delay += jitter_up_to(bound);
  return {attempts_, delay};
}

void Backoff::reset() {
  current_ = base_;
  attempts_ = 0;
}

void poll_loop(std::shared_ptr<const VantelClient> client, PollTarget target, PollConfig config, std::uint64_t cursor,
               PollUpdates::Sender sender, const Clock& clock, std::stop_token stop) {
  CursorState cursor_state(target.runtime_id, cursor);
  Backoff backoff(config.backoff_base, config.backoff_cap);
  // Due at once, so the first tick that gets through its event pages also reads the projection.
  Clock::SteadyTime next_projection_at = clock.steady_now();
  while (!stop.stop_requested()) {
    milliseconds wait{0};
    try {
      bool got_events = Tick(*client, target, config, cursor_state, sender, clock, next_projection_at, stop).run();
      backoff.reset();
      // After new events the next tick follows without a pause, as more may be waiting.
      wait = got_events ? milliseconds(0) : config.idle_interval;
    } catch (...) {
      if (stop.stop_requested()) return;  // a request cut short by the stop
      Error failure = to_error(std::current_exception());
      const VantelClientError* kind = client_error(failure);
      // Tested before the transient case, so a refused key ends the task without a retry.
      if (kind && kind->refused_key()) {
        sender.send(PollUpdate{PollUpdate::Stopped{"authentication_failed"}}, stop);
        return;
      }
      if (!kind || !kind->transient()) {
        // An item that cannot be delivered is dropped: the task ends either way.
        sender.send(PollUpdate{PollUpdate::Stopped{kind ? failure.message() : failure.chain()}}, stop);
        return;
      }
      auto [attempt, delay] = backoff.next();
      wait = delay;
      sender.send(PollUpdate{PollUpdate::Retry{attempt, static_cast<std::uint64_t>(delay.count()), failure.message()}},
                  stop);
    }
    if (!clock.sleep_for(wait, stop)) return;
  }
}

Task<void> spawn_poller(std::shared_ptr<const VantelClient> client, PollTarget target, std::uint64_t cursor,
                        PollUpdates::Sender sender, PollConfig config, const Clock& clock) {
  // The loop blocks on requests and sleeps, hence the blocking pool. The clock is captured by
  // reference and must outlive the task; everything else is owned by it.
  return process_pool().spawn_blocking([client = std::move(client), target = std::move(target), cursor,
                                        sender = std::move(sender), config, &clock](std::stop_token stop) mutable {
    poll_loop(std::move(client), std::move(target), config, cursor, std::move(sender), clock, std::move(stop));
  });
}

bool VantelPoller::ensure(const std::string& key, std::shared_ptr<const VantelClient> client, PollTarget target,
                          PollConfig config, std::uint64_t cursor, PollUpdates::Sender sender) {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(key);
  if (found != tasks_.end()) {
    // A live task keeps its own target, config and cursor, and the arguments passed here are
    // dropped. A finished one is replaced and starts from the given cursor.
    if (!found->second.ready()) return false;
    found->second.wait();  // finished already; how it ended does not matter here
    tasks_.erase(found);
  }
  tasks_.emplace(key, spawn_poller(std::move(client), std::move(target), cursor, std::move(sender), config, clock_));
  return true;
}

void VantelPoller::shutdown() {
  // Tasks are taken out under the lock but awaited outside it, so other calls aren't held up while
  // they wind down.
  std::unordered_map<std::string, Task<void>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(tasks_);
  }
  // All are told to stop before the first wait, so they end side by side rather than one after
  // another.
  for (auto& [key, task] : taken) task.request_stop();
  for (auto& [key, task] : taken) task.wait();
}

bool VantelPoller::running(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(key);
  // Finished tasks stay in the map until ensure or shutdown removes them, so finding the key isn't
  // enough.
  return found != tasks_.end() && !found->second.ready();
}

}  // namespace orvex::cloud::vantel
