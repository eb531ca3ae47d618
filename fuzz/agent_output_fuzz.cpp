// The coding agent's JSON-RPC line reader: the agent's standard output, cut into lines with a cap
// on their length, completes the waiting requests its answers name and hands on everything else.
// Checked against a plain model of the protocol: the same messages and skipped lines in the same
// order, each waiting request completed by the first answer that names it (with that answer's
// result or error), every other request failed once the output ends, and the end told once,
// after the last message. The stream arrives in packets of fuzzed sizes, so a line cut anywhere
// must read the same.
// Input: one byte for the line cap, one that seeds the packet sizes, then the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codex/transport.h"
#include "core/json.h"
#include "fuzz_check.h"

namespace {

using namespace orvex;
using namespace orvex::codex;

// What the reader handed on, in order: "message <json>" or "skipped".
struct Recording final : AgentOutput {
  std::vector<std::string> events;
  int ended_count = 0;
  bool event_after_end = false;

  void message(nlohmann::json message) override {
    event_after_end |= ended_count > 0;
    events.push_back("message " + json::dump_compact(message));
  }
  void skipped_line(const Error&) override {
    event_after_end |= ended_count > 0;
    events.push_back("skipped");
  }
  void ended() override { ++ended_count; }
};

// Request ids the run waits on; answers may name others, which complete nothing.
constexpr std::uint64_t kFirstId = 1;
constexpr std::uint64_t kLastId = 9;

struct Model {
  std::vector<std::string> events;
  std::map<std::uint64_t, AgentAnswer> answers;
};

// The protocol as its description reads: lines end at a line feed (a carriage return before it
// is dropped, a last unfinished line counts); a line longer than the cap is skipped; a line that
// is not JSON is skipped unless empty; an object with "method" is a message; any other object is
// an answer, which completes request "id" when that is a waiting request's number.
Model model(std::string_view stream, std::size_t cap) {
  Model out;
  while (!stream.empty()) {
    std::size_t end = stream.find('\n');
    std::string_view raw = stream.substr(0, end);
    stream = end == std::string_view::npos ? std::string_view() : stream.substr(end + 1);
    if (raw.size() > cap) {
      out.events.push_back("skipped");
      continue;
    }
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::optional<nlohmann::json> value = json::try_parse_value(raw);
    if (!value) {
      if (!raw.empty()) out.events.push_back("skipped");
      continue;
    }
    if (!value->is_object()) continue;
    if (value->contains("method")) {
      out.events.push_back("message " + json::dump_compact(*value));
      continue;
    }
    auto id = value->find("id");
    if (id == value->end() || !id->is_number_integer()) continue;
    std::int64_t number = id->get<std::int64_t>();
    if (number < static_cast<std::int64_t>(kFirstId) || number > static_cast<std::int64_t>(kLastId)) continue;
    if (out.answers.contains(static_cast<std::uint64_t>(number))) continue;
    AgentAnswer answer;
    if (auto error = value->find("error"); error != value->end()) {
      answer.error = json::dump_compact(*error);
    } else if (auto result = value->find("result"); result != value->end()) {
      answer.result = *result;
    }
    out.answers.emplace(static_cast<std::uint64_t>(number), std::move(answer));
  }
  return out;
}

std::string describe(const AgentAnswer& answer) {
  return answer.error ? "error " + *answer.error : "result " + json::dump_compact(answer.result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Parts parts(data, size);
  const std::size_t cap = 4 + parts.byte();
  unsigned state = parts.byte() | 1u;
  const std::string stream(parts.rest());

  // Packets keep their bounds, so every read of the reader returns exactly one of them.
  int ends[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
  std::thread writer([&, fd = ends[1]] {
    std::string_view rest = stream;
    while (!rest.empty()) {
      state = state * 1103515245u + 12345u;
      std::size_t n = std::min<std::size_t>(rest.size(), 1 + (state >> 16) % 97);
      if (::send(fd, rest.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
      rest.remove_prefix(n);
    }
    ::close(fd);
  });

  PendingRequests pending;
  std::map<std::uint64_t, Oneshot<AgentAnswer>::Receiver> waiting;
  for (std::uint64_t id = kFirstId; id <= kLastId; ++id) waiting.emplace(id, pending.insert(id));
  Recording output;
  read_agent_stdout(LineReader(UniqueFd(ends[0]), cap), pending, output);
  writer.join();

  Model expected = model(stream, cap);
  FUZZ_CHECK(output.events == expected.events,
             std::to_string(output.events.size()) + " events handed on, " +
                 std::to_string(expected.events.size()) + " expected");
  FUZZ_CHECK(output.ended_count == 1, "the end told " + std::to_string(output.ended_count) + " times");
  FUZZ_CHECK(!output.event_after_end, "a message handed on after the end");
  FUZZ_CHECK(pending.size() == 0, "requests still waiting after the end");
  for (auto& [id, receiver] : waiting) {
    Recv<AgentAnswer> got = receiver.try_recv();
    FUZZ_CHECK(got.has_value(), "request " + std::to_string(id) + " got no answer");
    auto want = expected.answers.find(id);
    AgentAnswer closed{nullptr, std::string(kStdoutClosed)};
    const AgentAnswer& answer = want == expected.answers.end() ? closed : want->second;
    FUZZ_CHECK(got->error == answer.error && got->result == answer.result,
               "request " + std::to_string(id) + ": " + describe(*got) + ", expected " + describe(answer));
  }
  // A request made after the end fails at once.
  Recv<AgentAnswer> late = pending.insert(kLastId + 1).try_recv();
  FUZZ_CHECK(late && late->error == std::string(kStdoutClosed), "a late request did not fail at once");
  return 0;
}
