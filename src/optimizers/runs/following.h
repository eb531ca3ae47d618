// A run followed at the service that executes it (a hosted service, or the local optimizer
// runtime's event route) through the service's passing faults, as the run's worker and a
// refresh's pass see them. A spell of failures in a row keeps the run running: while it lasts the
// run's error says that the service has not answered since when (code "service_not_answering",
// the error the run held before kept beside it and given back once the service answers). A spell
// that lasts past the policy's bound is given up: the follower asks the service to cancel the run;
// confirmed, the run ends "failed" saying so; unconfirmed, the run stays unfinished, marked given
// up ("gaveUp"), and the next reader that reaches the service (a refresh's pass, or the worker the
// next start follows it with) stores how it really ended, or cancels it then.
//
// A run that ends here while it may still run at its service (a failure for good, the user's
// cancel) asks the service to cancel it, a few tries. Until the service confirms, the ended run
// holds a pending cancel ("cancelPending" in its error), which a refresh or the next start sends
// again until the service confirms it or says that the run has ended there.
//
// A ServiceFollower belongs to the one thread that follows its run; the marks are written on the
// run as stored (OptimizerService::update_run) and never on a run that has ended.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "optimizers/cloud/service_retry.h"
#include "optimizers/runs/cancel_switch.h"
#include "optimizers/runs/models.h"

namespace orvex::optimizers {

class OptimizerService;

/// The code of the run's error while its service is not answering.
inline constexpr std::string_view kNotAnsweringCode = "service_not_answering";

/// Whether the run's error says that its service is not answering; and whether its follower gave
/// the run up (the cancel it asked unconfirmed).
bool marked_not_answering(const OptimizerRunRecord& run);
bool given_up(const OptimizerRunRecord& run);
/// Whether the run ended here with its cancel at the service not yet confirmed.
bool cancel_pending(const OptimizerRunRecord& run);

/// The error of an ending whose cancel at the service is not confirmed yet: {"code":
/// "cancel_unconfirmed", "cancelPending": true, "message": `message`, "reason": `reason`}, where
/// `reason` is the run's own failure (null for a cancel), which stays once the cancel is settled.
nlohmann::json pending_cancel_error(const std::string& message, const std::optional<std::string>& reason);
/// The error of an ending once the service was asked to cancel the run, from `reason` (the run's
/// own failure, none for a cancel) and what the service answered: confirmed, the reason saying so
/// (nothing for a cancel); unconfirmed, a pending cancel saying the tries' last failure.
std::optional<nlohmann::json> asked_cancel_error(const std::optional<std::string>& reason,
                                                 const cloud::CancelOutcome& cancel);
/// After the tries of a run's pending cancel: the run's error (when it still holds the pending
/// cancel) says what they found. Confirmed, or the service says that the run no longer runs
/// there (`ended_there`: what it says, "the run had ended there (succeeded)"): the run's own
/// reason, with that; otherwise the cancel stays pending, saying the tries' last failure.
void tell_cancel_outcome(const OptimizerService& service, const std::string& run_id, const cloud::CancelOutcome& cancel,
                         const std::optional<std::string>& ended_there = std::nullopt);

/// A stop requested when the run's switch asks to cancel or the application stops: given to a
/// worker's requests (CallSettings), it ends the one the worker waits on at once.
class RequestCut {
 public:
  RequestCut(const CancelReceiver& cancel, const std::stop_token& stop);
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Cut {
    std::stop_source* source;
    void operator()() const noexcept { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Cut> on_cancel_;
  std::stop_callback<Cut> on_stop_;
};

class ServiceFollower {
 public:
  /// Follows `run_id` at the service the user knows as `service_name` ("hosted exploration
  /// service").
  ServiceFollower(const OptimizerService& service, std::string run_id, std::string service_name,
                  cloud::RetryPolicy policy);

  /// After a failure of the service: nothing when it is no passing fault (the caller fails the
  /// run with it) or when the spell has lasted past the bound (the caller gives up); else the
  /// wait before the next try. The spell's first failure marks the run.
  std::optional<std::chrono::milliseconds> failed(const Error& error);
  /// Whether the last failure given to failed() was a passing one (a nothing from failed() then
  /// means: give up).
  bool passing() const { return passing_; }
  /// After a worker's step that failed with `failure`: true when the step is to be tried again,
  /// a passing fault waited out (the switch and the stop watched meanwhile). Otherwise the worker
  /// is done: `on_cancel` has run when the cancel was asked, `on_give_up` when the spell lasted
  /// past the bound, neither when the application stops; any other failure is thrown again (the
  /// run's).
  bool try_again(const std::exception_ptr& failure, const CancelReceiver& cancel, const std::stop_token& stop,
                 const std::function<void()>& on_cancel, const std::function<void()>& on_give_up);
  /// The service answered: the spell is over, and a mark this follower or an earlier one left on
  /// the run is taken away (the run's earlier error given back).
  void answered();

  /// The run's ending text after a give-up whose cancel the service confirmed: this spell's, or
  /// (a run given up earlier, cancelled once its service answered again) the mark `run` holds.
  std::string given_up_text(const OptimizerRunRecord& run) const;
  /// "The {service} did not answer for {bound} (since {time}): {last failure}".
  std::string silence_text() const;
  /// A give-up whose cancel went unconfirmed: the run stays unfinished, marked given up.
  void mark_given_up(const cloud::CancelOutcome& cancel) const;
  /// The error of the ending a user's cancel stores at once, before the service is asked: a
  /// pending cancel (tell_cancel_outcome tells what the tries found).
  nlohmann::json cancel_asked_error() const;

  const cloud::FailureSpell& spell() const { return spell_; }
  const cloud::RetryPolicy& policy() const { return spell_.policy(); }

 private:
  /// Marks the run with the fields `fields` makes from the text of the time since which the
  /// service has not answered (this spell's start, else the one an earlier mark holds).
  void mark(const std::function<nlohmann::json(const std::string& since)>& fields) const;

  const OptimizerService& service_;
  std::string run_id_;
  std::string service_name_;
  cloud::FailureSpell spell_;
  bool passing_ = false;
  mutable bool marked_ = false;
  bool checked_ = false;
};

}  // namespace orvex::optimizers
