#include "codex/transport.h"

#include <csignal>
#include <exception>
#include <thread>

#include "codex/oauth_redaction.h"
#include "core/app_error.h"
#include "core/json.h"
#include "core/line_reader.h"
#include "core/report.h"

namespace orvex::codex {

namespace {

/// Completes the waiting request that an answer names. Only an id that is a non-negative
/// integer is used; anything else completes nothing.
void complete_answer(PendingRequests& pending, const nlohmann::json& message) {
  const auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned()) return;
  AgentAnswer answer;
  if (const auto error = message.find("error"); error != message.end()) {
    answer.error = json::dump_compact(*error);
  } else if (const auto result = message.find("result"); result != message.end()) {
    answer.result = *result;
  }
  pending.complete(id->get<std::uint64_t>(), std::move(answer));
}

/// Runs one handler call; a handler's failure is reported and reading goes on.
template <class F>
void hand_on(const char* what, F&& call) {
  try {
    call();
  } catch (...) {
    report("codex app-server " + std::string(what) + " handler failed: " + to_error(std::current_exception()).chain());
  }
}

/// The next line, passing each over-long line to `overlong` and going on; nullopt at the end
/// of the stream or when it cannot be read.
template <class F>
std::optional<std::string> next_line(LineReader& reader, F&& overlong) {
  while (true) {
    try {
      return reader.next();
    } catch (const Error& e) {
      if (!error_is<LineTooLong>(e)) return std::nullopt;
      overlong(e);
    }
  }
}

void read_stderr(LineReader reader, std::shared_ptr<AgentOutput> output) {
  while (std::optional<std::string> line = next_line(reader, [](const Error&) {})) {
    hand_on("standard-error", [&] { output->stderr_line(std::move(*line)); });
  }
  hand_on("end-of-standard-error", [&] { output->stderr_ended(); });
}

}  // namespace

void read_agent_stdout(LineReader reader, PendingRequests& pending, AgentOutput& output) {
  auto skipped = [&](const Error& e) { hand_on("skipped-line", [&] { output.skipped_line(e); }); };
  auto flush = [&] { hand_on("flush", [&] { output.flush(); }); };
  // A fast agent's lines come a millisecond or so apart: a pause that short is waited out
  // before what was gathered is handed on, so that the journal commits several at once, and no
  // notification waits more than that pause for the page.
  auto next = [&] {
    if (!reader.line_ready() && !reader.line_ready(kGatherPause)) flush();
    return next_line(reader, skipped);
  };
  while (std::optional<std::string> line = next()) {
    std::optional<nlohmann::json> message = json::try_parse_value(*line);
    if (!message) {
      if (!line->empty()) skipped(Error("codex app-server wrote a line that is not JSON"));
      continue;
    }
    // A value that is not an object counts as an answer without a usable id.
    if (!message->is_object()) continue;
    if (!message->contains("method")) {
      flush();
      complete_answer(pending, *message);
      continue;
    }
    hand_on("message", [&] { output.message(std::move(*message)); });
  }
  hand_on("end-of-output", [&] { output.ended(); });
  pending.fail_all(kStdoutClosed);
}

Error session_detached() { return marker_error<SessionDetached>(); }

bool is_detached_failure(const Error& error) { return error_is<SessionDetached>(error); }

void AgentInput::write_message(const nlohmann::json& value) {
  std::string line = json::dump_compact(value);
  line += '\n';
  std::lock_guard lock(mutex_);
  if (!fd_) throw Error("write: the agent's input is closed");
  write_all(fd_.get(), line);
}

Oneshot<AgentAnswer>::Receiver PendingRequests::insert(std::uint64_t id) {
  auto [sender, receiver] = Oneshot<AgentAnswer>::create();
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    sender.send(AgentAnswer{nullptr, closed_text_});
  } else {
    waiting_.insert_or_assign(id, std::move(sender));
  }
  return std::move(receiver);
}

void PendingRequests::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  waiting_.erase(id);
}

bool PendingRequests::complete(std::uint64_t id, AgentAnswer answer) {
  Oneshot<AgentAnswer>::Sender sender;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;
    sender = std::move(it->second);
    waiting_.erase(it);
  }
  sender.send(std::move(answer));
  return true;
}

void PendingRequests::fail_all(std::string_view error_text) {
  std::map<std::uint64_t, Oneshot<AgentAnswer>::Sender> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(waiting_);
    closed_ = true;
    closed_text_ = std::string(error_text);
  }
  closed_changed_.notify_all();
  for (auto& [id, sender] : taken) sender.send(AgentAnswer{nullptr, std::string(error_text)});
}

bool PendingRequests::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return closed_changed_.wait_for(lock, timeout, [this] { return closed_; });
}

std::size_t PendingRequests::size() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

AppServer::AppServer(Child child, std::shared_ptr<AgentInput> input, std::shared_ptr<PendingRequests> pending,
                     AppServerOptions options)
    : input_(std::move(input)),
      pending_(std::move(pending)),
      child_(std::move(child)),
      pid_(child_.pid()),
      options_(options) {}

namespace {

/// SIGKILL to the child and to its process group: the agent may be a launcher (npm's) that runs
/// the real program as its own child, which would otherwise live on and hold the pipes open.
bool kill_child(Child& child) {
  child.signal_group(SIGKILL);
  return child.signal(SIGKILL);
}

}  // namespace

AppServer::~AppServer() {
  std::unique_lock lock(child_mutex_, std::try_to_lock);
  if (lock.owns_lock() && child_.valid()) kill_child(child_);
}

nlohmann::json AppServer::request(std::string_view method, nlohmann::json params) {
  const std::uint64_t id = next_id_.fetch_add(1);
  Oneshot<AgentAnswer>::Receiver receiver = pending_->insert(id);
  const nlohmann::json message = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  try {
    input_->write_message(message);
  } catch (const Error& e) {
    pending_->remove(id);
    throw session_detached().caused_by(e);
  }

  Recv<AgentAnswer> got = receiver.recv_until(std::chrono::steady_clock::now() + options_.request_timeout);
  const std::string name(method);
  if (got.status() == RecvStatus::timed_out) {
    pending_->remove(id);
    throw Error("codex app-server timed out waiting for " + name);
  }
  if (!got.has_value()) throw session_detached().context("codex app-server stopped while handling " + name);

  AgentAnswer& answer = *got;
  if (!answer.error) return std::move(answer.result);
  const std::string& text = *answer.error;
  if (text.find(kStdoutClosed) != std::string::npos) {
    throw session_detached().context("codex app-server " + name + " lost its process");
  }
  std::string message_text = "codex app-server " + name + " error: " + codex::redact_text(text);
  if (text.find(DatabaseLocked::kText) != std::string::npos) {
    throw marker_error<DatabaseLocked>().context(std::move(message_text));
  }
  throw Error(std::move(message_text));
}

void AppServer::notify(std::string_view method) {
  input_->write_message(nlohmann::json{{"jsonrpc", "2.0"}, {"method", method}});
}

void AppServer::stop() {
  std::lock_guard lock(child_mutex_);
  try {
    // Waited for even when our own signal found it ended already (the group's signal may have
    // ended it first): the stop returns with the agent reaped, never as a zombie.
    kill_child(child_);
    if (child_.valid()) child_.wait();
  } catch (...) {
    throw to_error(std::current_exception()).context("stop app-server");
  }
}

std::shared_ptr<AppServer> launch_app_server(const std::vector<std::string>& argv, SpawnOptions options,
                                             std::shared_ptr<AgentOutput> output, AppServerOptions settings) {
  options.std_in = Stdio::pipe();
  options.std_out = Stdio::pipe();
  options.std_err = Stdio::pipe();
  options.kill_on_drop = true;
  options.group = ProcessGroup::own;
  Child child = spawn(argv, options);
  // A stream that is missing ends the launch; the child is killed as its handle is released.
  if (!child.std_in()) throw Error("capture app-server stdin");
  if (!child.std_out()) throw Error("capture app-server stdout");
  if (!child.std_err()) throw Error("capture app-server stderr");
  UniqueFd out = std::move(child.std_out());
  UniqueFd err = std::move(child.std_err());
  auto input = std::make_shared<AgentInput>(std::move(child.std_in()));
  auto pending = std::make_shared<PendingRequests>();
  auto server = std::make_shared<AppServer>(std::move(child), input, pending, settings);
  if (!output) output = std::make_shared<AgentOutput>();
  output->attached(input);
  std::thread([reader = LineReader(std::move(out), settings.max_line), pending, output]() mutable {
    read_agent_stdout(std::move(reader), *pending, *output);
  }).detach();
  std::thread(read_stderr, LineReader(std::move(err), settings.max_line), output).detach();
  return server;
}

}  // namespace orvex::codex
