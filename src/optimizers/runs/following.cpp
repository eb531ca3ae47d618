/*
 * Keeps the `error` stored on a run in step with what its service answers, so that a later
 * follower or refresh can read the state back from the record alone. The free functions build or
 * interpret that JSON; ServiceFollower adds the timing of one failure spell. After a failed step
 * try_again() passes the failure through failed() to the spell, and the result decides between
 * another try, a give-up and a rethrow; answered() ends the spell and removes the mark. Code that
 * changes the stored run decides inside the update_run callback, on the record it is handed there.
 */
#include "optimizers/runs/following.h"

#include "core/json_members.h"
#include "core/time.h"
#include "optimizers/runs/controls.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers {

using nlohmann::json;

namespace {

// The pointer returned points into `run.error`, so it must not be used once that error is
// replaced. An absent error, a non-object or another code, such as "cancel_unconfirmed", gives
// null.
const json* mark_of(const OptimizerRunRecord& run) {
  if (!run.error || !run.error->is_object()) return nullptr;
  const json* code = orvex::json::member(*run.error, "code");
  return code && *code == kNotAnsweringCode ? &*run.error : nullptr;
}

}  // namespace

bool marked_not_answering(const OptimizerRunRecord& run) { return mark_of(run) != nullptr; }

// The flag counts only inside a not-answering mark, and only as JSON true: a 1 or the text "true"
// does not match.
bool given_up(const OptimizerRunRecord& run) {
  const json* mark = mark_of(run);
  const json* gave_up = mark ? orvex::json::member(*mark, "gaveUp") : nullptr;
  return gave_up && *gave_up == true;
}

// Goes by the flag and not by "code", so an error built without "cancelPending" counts as settled.
bool cancel_pending(const OptimizerRunRecord& run) {
  if (!run.error || !run.error->is_object()) return false;
  const json* pending = orvex::json::member(*run.error, "cancelPending");
  return pending && *pending == true;
}

namespace {

constexpr std::string_view kAskedAgain = " A refresh or the next start asks the service again.";

// One try without a recorded failure reads "after 1 try (no answer)"; three tries ending in
// "timeout" read "after 3 tries (timeout)".
std::string unconfirmed_text(const cloud::CancelOutcome& cancel) {
  return "the service did not confirm the cancel after " + std::to_string(cancel.tries) +
         (cancel.tries == 1 ? " try" : " tries") + " (" + cancel.failure.value_or("no answer") +
         "); the run may still be running there.";
}

}  // namespace

// The bare reason is kept apart from the composed message because tell_cancel_outcome builds its
// next text from it. A null reason is read back there as none, since it is not a string.
json pending_cancel_error(const std::string& message, const std::optional<std::string>& reason) {
  return {{"code", "cancel_unconfirmed"},
          {"cancelPending", true},
          {"message", message},
          {"reason", reason ? json(*reason) : json()}};
}

std::optional<json> asked_cancel_error(const std::optional<std::string>& reason, const cloud::CancelOutcome& cancel) {
  if (cancel.confirmed) {
    // A cancel confirmed leaves a cancelled run nothing to tell; a failure keeps its reason.
    if (!reason) return std::nullopt;
    // Neither "code" nor "cancelPending" is set here, so once this is stored cancel_pending() is
    // false and the cancel counts as settled.
    return json{{"message", *reason + ". The application asked the service to cancel the run, which confirmed the "
                                      "cancel."}};
  }
  return pending_cancel_error((reason ? *reason + ". The application asked the service to cancel the run, but "
                                      : std::string("Cancelled here, but ")) +
                                  unconfirmed_text(cancel) + std::string(kAskedAgain),
                              reason);
}

void tell_cancel_outcome(const OptimizerService& service, const std::string& run_id, const cloud::CancelOutcome& cancel,
                         const std::optional<std::string>& ended_there) {
  service.update_run(run_id, [&](OptimizerRunRecord& run) {
    // Leaves an error alone that is no longer pending. It also guarantees that `run.error` holds
    // an object, which the dereference below relies on.
    if (!cancel_pending(run)) return;
    const json* held = orvex::json::member(*run.error, "reason");
    // Copied out as a string because `held` points into the error that is replaced below.
    const std::optional<std::string> reason =
        held && held->is_string() ? std::optional<std::string>(held->get<std::string>()) : std::nullopt;
    // A confirmed cancel takes precedence over `ended_there`. For the reason "Out of budget" and
    // "the run had ended there (succeeded)" the message becomes "Out of budget. The service says
    // the run had ended there (succeeded)."
    if (!cancel.confirmed && ended_there) {
      run.error = json{{"message", (reason ? *reason + ". " : std::string("Cancelled here. ")) +
                                       "The service says " + *ended_there + "."}};
    } else {
      // A confirmed cancel without a reason yields nullopt here, which clears the run's error.
      run.error = asked_cancel_error(reason, cancel);
    }
  });
}

// Both callbacks hold a pointer to `source_`, so it must stay declared before them: a
// stop_callback runs within its own constructor when the stop was already requested, and the
// source has to outlive both.
RequestCut::RequestCut(const CancelReceiver& cancel, const std::stop_token& stop)
    : on_cancel_(cancel.stop_token(), Cut{&source_}), on_stop_(stop, Cut{&source_}) {}

ServiceFollower::ServiceFollower(const OptimizerService& service, std::string run_id, std::string service_name,
                                 cloud::RetryPolicy policy)
    : service_(service), run_id_(std::move(run_id)), service_name_(std::move(service_name)), spell_(policy) {}

std::optional<std::chrono::milliseconds> ServiceFollower::failed(const Error& error) {
  // Stored before the early return, because try_again() needs it to tell the two meanings of an
  // empty result apart.
  passing_ = cloud::is_passing_fault(error);
  if (!passing_) return std::nullopt;
  // Read before the spell takes in this failure; afterwards it could not tell whether the spell
  // was new. Later failures of the same spell write no mark.
  const bool first = !spell_.active();
  std::optional<std::chrono::milliseconds> wait = spell_.failed(error);
  if (first && wait) {
    mark([&](const std::string& since) {
      return json{{"message", "The " + service_name_ + " has not answered since " + since +
                                  "; the run goes on, and is followed again as soon as it answers (" +
                                  spell_.last_failure() + ")"}};
    });
  }
  return wait;
}

bool ServiceFollower::try_again(const std::exception_ptr& failure, const CancelReceiver& cancel,
                                const std::stop_token& stop, const std::function<void()>& on_cancel,
                                const std::function<void()>& on_give_up) {
  auto cancelled = [&] {
    on_cancel();
    return false;
  };
  // Cancel is tested before stop, so when both are requested `on_cancel` still runs.
  if (cancel.cancelled()) return cancelled();
  if (stop.stop_requested()) return false;
  const std::optional<std::chrono::milliseconds> wait = failed(to_error(failure));
  if (!wait) {
    // Rethrowing the exception_ptr keeps the original exception type, which the converted Error
    // would lose.
    if (!passing_) std::rethrow_exception(failure);
    on_give_up();
    return false;
  }
  if (wait_for_cancel(cancel, *wait, stop)) return cancelled();
  // A stop during the wait ends the worker without either callback.
  return !stop.stop_requested();
}

void ServiceFollower::answered() {
  spell_.answered();
  // Once per follower the stored run is looked at (an earlier follower's mark); then only after a
  // spell of this one.
  if (!marked_ && checked_) return;
  checked_ = true;
  try {
    // With `marked_` set the read is skipped; otherwise the stored run is read once to look for a
    // mark left by an earlier follower.
    if (!marked_ && !mark_of(service_.get_run(run_id_))) return;
    service_.update_run(run_id_, [](OptimizerRunRecord& run) {
      // Looked up again, as the record handed to the update may differ from the one read above.
      const json* mark = mark_of(run);
      if (!mark) return;
      const json* earlier = orvex::json::member(*mark, "earlier");
      if (earlier && !earlier->is_null()) {
        // `earlier` lives inside the object being replaced; nlohmann's assignment takes its
        // argument by value, so the copy exists before the old content goes.
        run.error = *earlier;
      } else {
        run.error.reset();
      }
    });
    // Reached only when the update did not throw, so a mark known to `marked_` is tried again at
    // the next answer.
    marked_ = false;
  } catch (const std::exception&) {
    // The mark stays until the next answer; the run's own record is not at stake.
  }
}

std::string ServiceFollower::given_up_text(const OptimizerRunRecord& run) const {
  // With no spell active this follower has no start time of its own, so the time comes from the
  // stored mark and is left out when that holds no text.
  if (!spell_.active()) {
    const json* mark = mark_of(run);
    const json* since = mark ? orvex::json::member(*mark, "sinceText") : nullptr;
    return "The application stopped following the run when the " + service_name_ + " did not answer" +
           (since && since->is_string() ? " (since " + since->get<std::string>() + ")" : std::string()) +
           ", and cancelled it at the service once it answered again.";
  }
  return silence_text() +
         ". The application stopped following the run and cancelled it at the service, which confirmed the cancel.";
}

// The span printed is the policy's bound, not the time measured. given_up_text() calls this only
// while a spell is active.
std::string ServiceFollower::silence_text() const {
  return "The " + service_name_ + " did not answer for " + cloud::span_text(policy().give_up_after) + " (since " +
         cloud::wall_time_text(spell_.since()) + "): " + spell_.last_failure();
}

void ServiceFollower::mark_given_up(const cloud::CancelOutcome& cancel) const {
  mark([&](const std::string& since) {
    // Without an active spell there is no current failure to quote, so the text goes without one.
    const std::string last = spell_.active() ? " (" + spell_.last_failure() + ")" : "";
    return json{{"gaveUp", true},
                {"message", "The " + service_name_ + " has not answered since " + since + last +
                                ". The application stopped following the run and asked the service to cancel it, "
                                "but the service did not confirm the cancel (" +
                                cancel.failure.value_or("no answer") +
                                "); the run may still be running there. A refresh or the next start reads how it "
                                "ended, and cancels it if it still runs."}};
  });
}

// The reason is none because the user's cancel is no failure: once confirmed, asked_cancel_error()
// returns nothing and the error is cleared.
json ServiceFollower::cancel_asked_error() const {
  return pending_cancel_error("Cancelled here; the application is asking the " + service_name_ + " to cancel the run.",
                              std::nullopt);
}

void ServiceFollower::mark(const std::function<json(const std::string& since)>& fields) const {
  try {
    service_.update_run(run_id_, [&](OptimizerRunRecord& run) {
      // A finished run's error belongs to its ending and must not be overwritten by a late mark.
      if (is_finished_status(run.status)) return;
      const json* held = mark_of(run);
      // A mark already held keeps its time, the run's own error (which comes back once the
      // service answers) and a give-up (the application's cancel still stands).
      json marked = {{"code", kNotAnsweringCode},
                     {"since", time::format_rfc3339(spell_.since())},
                     {"sinceText", cloud::wall_time_text(spell_.since())},
                     {"earlier", run.error.value_or(json())}};
      // Held values replace the fresh ones. Without this, marking a run whose error was E a second
      // time would store the first mark as "earlier", and answered() would give back that mark
      // instead of E.
      if (held) {
        for (const char* kept : {"since", "sinceText", "earlier", "gaveUp"}) {
          if (const json* value = orvex::json::member(*held, kept)) marked[kept] = *value;
        }
      }
      // Applied last, so that the caller's fields win over the kept ones, and the text passed in
      // is the time already settled above.
      marked.update(fields(marked["sinceText"].is_string() ? marked["sinceText"].get<std::string>() : "earlier"));
      run.error = std::move(marked);
    });
    // Also set when the callback left a finished run alone; the next answered() then finds no mark
    // and clears the flag.
    marked_ = true;
  } catch (const std::exception&) {
    // Telling is not following: the follower goes on whatever the store can write now.
  }
}

}  // namespace orvex::optimizers
