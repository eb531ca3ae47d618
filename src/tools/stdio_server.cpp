#include "tools/stdio_server.h"

#include <unistd.h>

#include <exception>

#include "core/error.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/line_reader.h"
#include "core/process.h"
#include "core/report.h"
#include "core/text.h"
#include "tools/schema.h"

namespace orvex::tools {

namespace {

// Read failures in a row after which the loop gives up on its input.
constexpr int kMaxReadFailures = 100;

nlohmann::json reply_with_result(const nlohmann::json& id, nlohmann::json result) {
  nlohmann::json reply = nlohmann::json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

nlohmann::json reply_with_error(const nlohmann::json& id, int code, std::string message) {
  nlohmann::json error = nlohmann::json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  nlohmann::json reply = nlohmann::json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = std::move(error);
  return reply;
}

// The member `key` of `value` when `value` is an object holding it; else nullptr.
using orvex::json::member;

std::string text_member(const nlohmann::json& value, const char* key) {
  const nlohmann::json* found = member(value, key);
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

// The tool result of a successful call: the text item, an image item when the value hands one
// over, and the value itself without its "_mcpImage" member.
nlohmann::json success_result(nlohmann::json value) {
  nlohmann::json image;
  if (value.is_object()) {
    auto found = value.find("_mcpImage");
    if (found != value.end()) {
      image = std::move(*found);
      value.erase(found);
    }
  }
  nlohmann::json text_item = nlohmann::json::object();
  text_item["type"] = "text";
  text_item["text"] = json::dump_pretty(value);
  nlohmann::json content = nlohmann::json::array({std::move(text_item)});

  const nlohmann::json* data = member(image, "data");
  const nlohmann::json* mime = member(image, "mimeType");
  if (data && data->is_string() && mime && mime->is_string()) {
    nlohmann::json image_item = nlohmann::json::object();
    image_item["type"] = "image";
    image_item["data"] = *data;
    image_item["mimeType"] = *mime;
    content.push_back(std::move(image_item));
  }
  nlohmann::json result = nlohmann::json::object();
  result["content"] = std::move(content);
  result["structuredContent"] = std::move(value);
  return result;
}

// Finds the text of the message's top-level "id" when it is an integer too large for 64 bits
// (the parser keeps those only as doubles, so they would come back rounded).
class WideIdFinder final : public nlohmann::json::json_sax_t {
 public:
  std::optional<std::string> id;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t& text) override {
    if (depth_ == 1 && at_id_ && text.find_first_of(".eE") == string_t::npos) id = text;
    return value();
  }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t& name) override {
    at_id_ = depth_ == 1 && name == "id";
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value() {
    at_id_ = false;
    return true;
  }
  bool enter() {
    ++depth_;
    at_id_ = false;
    return true;
  }
  bool leave() {
    --depth_;
    at_id_ = false;
    return true;
  }
  int depth_ = 0;
  bool at_id_ = false;
};

// Stands in for a wide id while the reply is built; replaced by the id's own text afterwards.
constexpr std::string_view kWideIdMark = "\x01orvex-wide-id\x01";

}  // namespace

std::optional<std::string> StdioSession::handle_line(std::string_view line) {
  std::string_view text = trim(line);
  if (text.empty()) return std::nullopt;
  std::optional<nlohmann::json> message;
  if (is_valid_utf8(text)) message = json::try_parse_value(text);
  if (!message) return json::dump_compact(reply_with_error(nullptr, -32700, "Parse error"));

  std::optional<std::string> wide_id;
  if (const nlohmann::json* id = member(*message, "id"); id && id->is_number_float()) {
    WideIdFinder finder;
    nlohmann::json::sax_parse(text, &finder);
    if (finder.id) {
      wide_id = std::move(finder.id);
      (*message)["id"] = kWideIdMark;
    }
  }
  std::optional<nlohmann::json> reply = handle_message(*message);
  if (!reply) return std::nullopt;
  std::string out = json::dump_compact(*reply);
  if (wide_id) {
    // The mark is written only as the reply's own "id": elsewhere it would be escaped.
    const std::string marked = "\"id\":" + json::dump_compact(nlohmann::json(kWideIdMark));
    if (std::size_t at = out.find(marked); at != std::string::npos) {
      out.replace(at, marked.size(), "\"id\":" + *wide_id);
    }
  }
  return out;
}

std::optional<nlohmann::json> StdioSession::handle_message(const nlohmann::json& message) {
  // A batch (an array) or any other value that is not a request object; batches are not served.
  if (!message.is_object()) return reply_with_error(nullptr, -32600, "Invalid Request");
  const nlohmann::json* id_member = member(message, "id");
  const nlohmann::json id = id_member ? *id_member : nlohmann::json(nullptr);
  const std::string method = text_member(message, "method");

  if (method == "notifications/initialized" || method == "notifications/cancelled") return std::nullopt;
  std::optional<nlohmann::json> reply = answer(id, method, message);
  // A message without an id is a notification: it is served, but nobody waits for an answer.
  if (!id_member) return std::nullopt;
  return reply;
}

nlohmann::json StdioSession::answer(const nlohmann::json& id, const std::string& method, const nlohmann::json& message) {
  if (method == "initialize") {
    nlohmann::json info = nlohmann::json::object();
    info["name"] = server_.name;
    info["version"] = server_.version;
    nlohmann::json capabilities = nlohmann::json::object();
    capabilities["tools"] = nlohmann::json::object();
    nlohmann::json result = nlohmann::json::object();
    result["protocolVersion"] = kProtocolVersion;
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = std::move(info);
    return reply_with_result(id, std::move(result));
  }
  if (method == "tools/list") return reply_with_result(id, server_.tools());
  if (method == "tools/call") {
    const nlohmann::json* params_member = member(message, "params");
    const nlohmann::json params = params_member ? *params_member : nlohmann::json::object();
    const nlohmann::json* arguments = member(params, "arguments");
    return reply_with_result(id, call(text_member(params, "name"), arguments ? *arguments : nlohmann::json::object()));
  }
  return reply_with_error(id, -32601, "unknown method " + method);
}

nlohmann::json StdioSession::call(const std::string& name, const nlohmann::json& arguments) {
  if (std::optional<std::string> refusal = breaker_.terminal_error(name, arguments)) {
    return tool_error_result(*refusal, true);
  }
  std::string failure;
  try {
    if (const nlohmann::json* listed = descriptor(name)) schema::refuse_undeclared_arguments(*listed, arguments);
    nlohmann::json value = server_.call_tool(name, arguments);
    breaker_.record_success(name, arguments);
    return success_result(std::move(value));
  } catch (const Error& error) {
    failure = error.chain();
    // A failure of a call made on one subject: only that call sent again without a read of the
    // subject counts towards the breaker.
    if (const ScopedFailure* scope = error.find<ScopedFailure>()) {
      breaker_.record_scoped_failure(name, arguments, failure, *scope);
      return tool_error_result(failure, false);
    }
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "tool call failed";
  }
  breaker_.record_failure(name, failure);
  return tool_error_result(failure, false);
}

const nlohmann::json* StdioSession::descriptor(const std::string& name) {
  if (!descriptors_) {
    descriptors_.emplace();
    const nlohmann::json list = server_.tools ? server_.tools() : nlohmann::json::object();
    if (const nlohmann::json* tools = member(list, "tools"); tools != nullptr && tools->is_array()) {
      for (const nlohmann::json& tool : *tools) {
        const std::string tool_name = text_member(tool, "name");
        if (!tool_name.empty()) descriptors_->emplace(tool_name, tool);
      }
    }
  }
  auto found = descriptors_->find(name);
  return found == descriptors_->end() ? nullptr : &found->second;
}

std::string overlong_line_reply() {
  return json::dump_compact(reply_with_error(
      nullptr, -32600, "Invalid Request: line longer than " + std::to_string(kMaxLineBytes) + " bytes"));
}

void run_stdio_server(const ToolServer& server, int in_fd, int out_fd) {
  StdioSession session(server);
  // The reader owns its descriptor; give it a duplicate so the caller's stays open.
  LineReader reader(UniqueFd(dup(in_fd)), kMaxLineBytes);
  int read_failures = 0;
  for (;;) {
    std::optional<std::string> line;
    std::optional<std::string> reply;
    try {
      line = reader.next();
      read_failures = 0;
    } catch (const Error& error) {
      if (error_is<LineTooLong>(error)) {
        write_stderr_line(server.name + ": skipped an input line: " + error.chain());
        // Its id was never read, so the answer names none; the client at least learns why.
        reply = overlong_line_reply();
      } else if (++read_failures >= kMaxReadFailures) {
        write_stderr_line(server.name + ": standard input failed: " + error.chain());
        return;
      } else {
        continue;
      }
    }
    if (!reply) {
      if (!line) return;
      reply = session.handle_line(*line);
      if (!reply) continue;
    }
    reply->push_back('\n');
    try {
      write_all(out_fd, *reply);
    } catch (const Error&) {
      // The agent has stopped reading; keep serving until its input ends.
    }
  }
}

}  // namespace orvex::tools
