// orvex-fake-model: a stand-in for a hosted model provider, for tests that run the real coding
// agent. It speaks the Responses API the agent uses: POST /v1/responses with "stream": true,
// answered as Server-Sent Events ("response.created", "response.output_item.added",
// "response.output_text.delta", "response.output_item.done", "response.completed" with usage).
//
// usage: orvex-fake-model --script FILE --log FILE [--port-file FILE]
// It listens on 127.0.0.1 on a port the system picks, prints that port as the first line of its
// standard output and, with --port-file, also writes it there (whole, by a rename). It ends on
// TERM or INT.
//
// The script is a JSON object:
//   "key": text           when set, a request without "Authorization: Bearer {key}" gets 401
//   "answers": [answer]   the answers to the model requests, in the order the requests come
//   "then": answer        the answer to every request after those ({"text": ["Done."]})
//   "delay_ms": n         pause between two events of an answer (10; fractions too), kept as
//                         a pace: a late wake-up is made up by the events after it
//   "routes": [{"when": text, "answers": [answer], "then": answer}]
//                         a request whose latest user message contains "when" is answered from
//                         the first such route's own list, in order, then with its "then"
//                         (else the answers above serve it)
// An answer is one of
//   {"text": ["Hel", "lo"]}                   an assistant message streamed in these deltas
//   {"text": [...], "hold": true}             the same deltas, then the stream stays open, never
//                                             completed, until the client leaves
//   {"exec": {"cmd": text, "workdir": text}}  a call of the agent's tool "exec_command"
//   {"status": n, "message": text}            the HTTP status n with {"error": {"message"}}
// Every answer reports the same usage: 120 input tokens (20 of them cached), 8 output tokens, no
// reasoning tokens, 128 in all.
// The log gets one JSON line per request received, before it is answered: {"method", "path",
// "authorization", "body", "at_ms"} with the body parsed when it is JSON, else as text, and the
// wall-clock time of its arrival in milliseconds since the Unix epoch (for benchmarks).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

httplib::Server* g_server = nullptr;
std::atomic<bool> g_stopping{false};

void stop(int) {
  g_stopping = true;
  if (g_server) g_server->stop();
}

/// The text of the latest user message among the request's input items.
std::string latest_user_text(const json& body) {
  std::string text;
  if (!body.is_object() || !body.contains("input") || !body["input"].is_array()) return text;
  for (const json& item : body["input"]) {
    if (!item.is_object() || item.value("role", "") != "user") continue;
    text.clear();
    if (item.contains("content") && item["content"].is_array()) {
      for (const json& part : item["content"]) {
        if (part.is_object() && part.contains("text") && part["text"].is_string()) text += part["text"].get<std::string>();
      }
    } else if (item.contains("content") && item["content"].is_string()) {
      text = item["content"].get<std::string>();
    }
  }
  return text;
}

std::string event(const std::string& type, json data) {
  data["type"] = type;
  return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

json usage() {
  return {{"input_tokens", 120},
          {"input_tokens_details", {{"cached_tokens", 20}}},
          {"output_tokens", 8},
          {"output_tokens_details", {{"reasoning_tokens", 0}}},
          {"total_tokens", 128}};
}

/// The events of one answer, each a whole SSE block.
std::vector<std::string> answer_events(const json& answer, int number) {
  const std::string response_id = "resp_" + std::to_string(number);
  std::vector<std::string> out;
  out.push_back(event("response.created", {{"response", {{"id", response_id}}}}));
  if (answer.contains("exec")) {
    const json& exec = answer["exec"];
    json item = {{"type", "function_call"},
                 {"id", "fc_" + std::to_string(number)},
                 {"call_id", "call_" + std::to_string(number)},
                 {"name", "exec_command"},
                 {"arguments", json{{"cmd", exec.value("cmd", "")}, {"workdir", exec.value("workdir", "")}}.dump()}};
    out.push_back(event("response.output_item.added", {{"output_index", 0}, {"item", item}}));
    item["status"] = "completed";
    out.push_back(event("response.output_item.done", {{"output_index", 0}, {"item", item}}));
  } else {
    const std::vector<std::string> deltas = answer.value("text", std::vector<std::string>{"Done."});
    std::string whole;
    for (const std::string& delta : deltas) whole += delta;
    const std::string item_id = "msg_" + std::to_string(number);
    json item = {{"type", "message"}, {"role", "assistant"}, {"id", item_id}, {"content", json::array()}};
    out.push_back(event("response.output_item.added", {{"output_index", 0}, {"item", item}}));
    for (const std::string& delta : deltas) {
      out.push_back(event("response.output_text.delta",
                          {{"output_index", 0}, {"content_index", 0}, {"item_id", item_id}, {"delta", delta}}));
    }
    item["content"] = json::array({{{"type", "output_text"}, {"text", whole}, {"annotations", json::array()}}});
    item["status"] = "completed";
    if (answer.value("hold", false)) return out;  // never done: the stream is held open
    out.push_back(event("response.output_item.done", {{"output_index", 0}, {"item", item}}));
  }
  out.push_back(event("response.completed", {{"response", {{"id", response_id}, {"usage", usage()}}}}));
  return out;
}

class FakeModel {
 public:
  FakeModel(json script, std::string log_path) : script_(std::move(script)), log_path_(std::move(log_path)) {
    server_.Post("/v1/responses", [this](const httplib::Request& req, httplib::Response& res) { respond(req, res); });
    auto other = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 404;
      res.set_content(R"({"error":{"message":"not found"}})", "application/json");
    };
    server_.Get(".*", other);
    server_.Post(".*", other);
  }

  httplib::Server& server() { return server_; }

 private:
  void record(const httplib::Request& req) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) body = req.body;
    json line = {{"method", req.method},
                 {"path", req.path},
                 {"authorization", req.get_header_value("Authorization")},
                 {"body", std::move(body)},
                 {"at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()}};
    std::lock_guard lock(log_mutex_);
    std::ofstream(log_path_, std::ios::app) << line.dump() << "\n";
  }

  void respond(const httplib::Request& req, httplib::Response& res) {
    record(req);
    const std::string key = script_.value("key", "");
    if (!key.empty() && req.get_header_value("Authorization") != "Bearer " + key) {
      res.status = 401;
      res.set_content(R"({"error":{"message":"invalid api key"}})", "application/json");
      return;
    }
    const int number = next_++;
    const json answer = pick_answer(req);
    if (answer.contains("status")) {
      res.status = answer["status"].get<int>();
      res.set_content(json{{"error", {{"message", answer.value("message", "")}}}}.dump(), "application/json");
      return;
    }
    auto events = std::make_shared<std::vector<std::string>>(answer_events(answer, number + 1));
    const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::milli>(script_.value("delay_ms", 10.0)));
    const bool hold = answer.value("hold", false);
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream", [events, delay, hold, sent = std::size_t{0},
                              due = std::chrono::steady_clock::time_point{}](std::size_t, httplib::DataSink& sink) mutable {
          if (sent == events->size()) {
            if (!hold) {
              sink.done();
              return true;
            }
            // Held open: ends when the client leaves or the server stops.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return !g_stopping && sink.is_writable();
          }
          // The events keep the script's pace on average: each is due one delay after the one
          // before, so a sleep that overshoots (a busy machine wakes late) is made up by the next
          // events, never by more than 50 ms of them at once.
          const auto now = std::chrono::steady_clock::now();
          if (sent == 0) {
            due = now;
          } else {
            due = std::max(due + delay, now - std::chrono::milliseconds(50));
            std::this_thread::sleep_until(due);
          }
          const std::string& block = (*events)[sent++];
          return sink.write(block.data(), block.size());
        });
  }

  /// The answer of a matching route, else of the plain list, else "then".
  json pick_answer(const httplib::Request& req) {
    const json fallback = json{{"text", json::array({"Done."})}};
    if (script_.contains("routes")) {
      const std::string prompt = latest_user_text(json::parse(req.body, nullptr, false));
      std::lock_guard lock(log_mutex_);
      for (std::size_t i = 0; i < script_["routes"].size(); ++i) {
        const json& route = script_["routes"][i];
        if (prompt.find(route.value("when", "\x01")) == std::string::npos) continue;
        const std::size_t n = route_next_[i]++;
        const json& answers = route.contains("answers") ? route["answers"] : json::array();
        return n < answers.size() ? answers[n] : route.value("then", fallback);
      }
    }
    const int number = plain_next_++;
    const json& answers = script_.contains("answers") ? script_["answers"] : json::array();
    return number < static_cast<int>(answers.size()) ? answers[number] : script_.value("then", fallback);
  }

  json script_;
  std::map<std::size_t, std::size_t> route_next_;
  std::atomic<int> plain_next_{0};
  std::string log_path_;
  httplib::Server server_;
  std::atomic<int> next_{0};
  std::mutex log_mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string script_path, log_path, port_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--script") script_path = argv[i + 1];
    else if (flag == "--log") log_path = argv[i + 1];
    else if (flag == "--port-file") port_file = argv[i + 1];
  }
  if (script_path.empty() || log_path.empty()) {
    std::cerr << "usage: orvex-fake-model --script FILE --log FILE [--port-file FILE]\n";
    return 2;
  }
  std::ifstream in(script_path);
  json script = json::parse(in, nullptr, false);
  if (!script.is_object()) {
    std::cerr << "orvex-fake-model: " << script_path << " is not a JSON object\n";
    return 2;
  }

  FakeModel model(std::move(script), log_path);
  const int port = model.server().bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "orvex-fake-model: cannot listen on 127.0.0.1\n";
    return 1;
  }
  g_server = &model.server();
  ::signal(SIGTERM, stop);
  ::signal(SIGINT, stop);
  if (!port_file.empty()) {
    const std::string partial = port_file + ".partial";
    std::ofstream(partial) << port << "\n";
    std::filesystem::rename(partial, port_file);
  }
  std::cout << port << std::endl;
  model.server().listen_after_bind();
  return 0;
}
