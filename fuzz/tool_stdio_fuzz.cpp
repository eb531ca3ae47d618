// The tool servers' standard-input loop, over a small server of three tools ("echo" gives back
// its arguments, "fail" fails with its "message" argument, "boom" throws something that is not
// an orvex::Error). Checked for every run:
// - one reply line per message, in order: a line that is not JSON gets a parse error, a value
//   that is not an object the invalid-request error, and an object a reply unless it has no id
//   or is one of the two ignored notifications (a call without an id is still made);
// - each reply is one line of JSON whose objects have their members in ascending byte order,
//   {"id", "jsonrpc": "2.0"} with either "result" or an "error" (-32601 "unknown method {m}",
//   for unknown methods only), and the id of its message;
// - "initialize" and "tools/list" answer what the server gives; an "echo" call's structured
//   content is its arguments; a failed call is an error result, and a refusal before the call
//   only follows two failures of that tool in a row.
// Input: the loop's standard input.
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "tools/stdio_server.h"

namespace {

using namespace orvex;
using namespace orvex::tools;
using Json = nlohmann::json;

Json tool_list() {
  Json tools = Json::array();
  for (const char* name : {"boom", "echo", "fail"}) tools.push_back({{"name", name}, {"inputSchema", {{"type", "object"}}}});
  return {{"tools", tools}};
}

ToolServer server() {
  ToolServer s;
  s.name = "fuzz-tools";
  s.version = "1.2.3";
  s.tools = tool_list;
  s.call_tool = [](const std::string& name, const Json& arguments) -> Json {
    if (name == "echo") return arguments;
    if (name == "fail") {
      const Json* message = arguments.is_object() && arguments.contains("message") ? &arguments["message"] : nullptr;
      throw Error(message && message->is_string() ? message->get<std::string>() : "failed");
    }
    if (name == "boom") throw std::runtime_error("boom");
    throw Error("unknown tool " + name);
  };
  return s;
}

// An anonymous file holding `bytes`, read from its start.
int file_with(std::string_view bytes) {
  int fd = ::memfd_create("fuzz-stdio", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "memfd_create");
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    FUZZ_CHECK(n > 0, "write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string contents(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

void check_sorted(const nlohmann::ordered_json& value, const std::string& line) {
  if (value.is_object()) {
    const std::string* previous = nullptr;
    for (auto it = value.begin(); it != value.end(); ++it) {
      FUZZ_CHECK(!previous || *previous < it.key(), "members out of order in " + line);
      previous = &it.key();
      check_sorted(it.value(), line);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) check_sorted(item, line);
  }
}

// The lines the loop reads: split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines_of(std::string_view input) {
  std::vector<std::string_view> out;
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  return out;
}

std::string text_of(const Json& value, const char* key) {
  if (!value.is_object() || !value.contains(key) || !value[key].is_string()) return "";
  return value[key].get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  int in = file_with(input);
  int out = file_with("");
  run_stdio_server(server(), in, out);
  std::string written = contents(out);
  ::close(in);
  ::close(out);

  std::vector<std::string_view> replies = lines_of(written);
  FUZZ_CHECK(written.empty() || written.back() == '\n', "the last reply has no line feed");
  std::size_t next = 0;
  std::map<std::string, int> failures_in_a_row;
  for (std::string_view line : lines_of(input)) {
    if (trim(line).empty()) continue;
    std::optional<Json> message;
    if (is_valid_utf8(trim(line))) message = json::try_parse_value(trim(line));
    if (!message) {
      // A line that is not JSON is answered with a parse error that names no id.
      FUZZ_CHECK(next < replies.size(), "no reply to a line that is not JSON");
      const std::string reply_text(replies[next++]);
      std::optional<Json> reply = json::try_parse_value(reply_text);
      FUZZ_CHECK(reply && *reply == Json({{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}}),
                 "a line that is not JSON answered " + reply_text);
      continue;
    }
    if (!message->is_object()) {
      FUZZ_CHECK(next < replies.size(), "no reply to a value that is not an object");
      const std::string reply_text(replies[next++]);
      std::optional<Json> reply = json::try_parse_value(reply_text);
      FUZZ_CHECK(reply && *reply == Json({{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32600}, {"message", "Invalid Request"}}}}),
                 "a value that is not an object answered " + reply_text);
      continue;
    }
    const std::string method = text_of(*message, "method");
    if (method == "notifications/initialized" || method == "notifications/cancelled") continue;
    if (!message->contains("id")) {
      // Served without an answer: a call still counts for the breaker. Only "echo" succeeds; a
      // refused call of another tool is counted as a failure too, which only weakens the check.
      if (method == "tools/call") {
        const Json params = message->contains("params") ? (*message)["params"] : Json::object();
        const std::string tool = text_of(params, "name");
        failures_in_a_row[tool] = tool == "echo" ? 0 : failures_in_a_row[tool] + 1;
      }
      continue;
    }

    FUZZ_CHECK(next < replies.size(), "no reply to " + std::string(line));
    const std::string reply_text(replies[next++]);
    std::optional<Json> reply = json::try_parse_value(reply_text);
    FUZZ_CHECK(reply && reply->is_object(), "reply is not a JSON object: " + reply_text);
    check_sorted(nlohmann::ordered_json::parse(reply_text), reply_text);
    const Json id = (*message)["id"];
    FUZZ_CHECK(reply->value("jsonrpc", Json()) == "2.0" && reply->contains("id") && (*reply)["id"] == id,
               "reply framing: " + reply_text);
    FUZZ_CHECK(reply->size() == 3 && (reply->contains("result") != reply->contains("error")),
               "reply members: " + reply_text);

    if (method != "initialize" && method != "tools/list" && method != "tools/call") {
      FUZZ_CHECK((*reply)["error"] == Json({{"code", -32601}, {"message", "unknown method " + method}}),
                 "unknown method answered " + reply_text);
      continue;
    }
    FUZZ_CHECK(reply->contains("result"), method + " answered with an error: " + reply_text);
    const Json& result = (*reply)["result"];
    if (method == "initialize") {
      FUZZ_CHECK(result["protocolVersion"] == kProtocolVersion &&
                     result["serverInfo"] == Json({{"name", "fuzz-tools"}, {"version", "1.2.3"}}),
                 "initialize answered " + reply_text);
      continue;
    }
    if (method == "tools/list") {
      FUZZ_CHECK(result == tool_list(), "tools/list answered " + reply_text);
      continue;
    }
    const Json params = message->contains("params") ? (*message)["params"] : Json::object();
    const std::string tool = text_of(params, "name");
    const Json arguments = params.is_object() && params.contains("arguments") ? params["arguments"] : Json::object();
    bool is_error = result.value("isError", false);
    FUZZ_CHECK(result.contains("content") && result["content"].is_array() && !result["content"].empty() &&
                   result["content"][0].value("type", "") == "text",
               "call result without its text: " + reply_text);
    if (is_error) {
      bool terminal = result["structuredContent"].value("terminal", false);
      FUZZ_CHECK(!terminal || failures_in_a_row[tool] >= 2,
                 "refused after " + std::to_string(failures_in_a_row[tool]) + " failures: " + reply_text);
      if (!terminal) ++failures_in_a_row[tool];
      FUZZ_CHECK(tool != "echo", "echo failed: " + reply_text);
      continue;
    }
    failures_in_a_row[tool] = 0;
    FUZZ_CHECK(tool == "echo", tool + " succeeded: " + reply_text);
    Json expected = arguments;
    if (expected.is_object()) expected.erase("_mcpImage");
    FUZZ_CHECK(result["structuredContent"] == expected, "echo gave back " + reply_text);
  }
  FUZZ_CHECK(next == replies.size(), std::to_string(replies.size() - next) + " replies to no message");
  return 0;
}
