// orvex-fake-codex: a scripted stand-in for the coding agent's app-server, for tests and
// benchmarks. It speaks JSON-RPC 2.0, one JSON object per line, on its standard streams, and
// does what a scenario file tells it; every line it receives is appended to a log, so a test
// can check the exact bytes the application wrote.
//
// Files (each from its environment variable, else from CODEX_HOME):
//   scenario  ORVEX_FAKE_CODEX_SCENARIO, else $CODEX_HOME/fake-codex-scenario.json
//   log       ORVEX_FAKE_CODEX_LOG,      else $CODEX_HOME/fake-codex-received.jsonl (empty: none)
//   start     the log's path + ".start.json": {"pid", "argv", "cwd", "env"} written at start
//
// Scenario:
//   {"rules": [{"method": "initialize", "times": 1, "actions": [...]}, ...],
//    "unmatched": "error" | "ignore",          (requests without a rule; default "error")
//    "start": [...]}                           (actions run before anything is read)
// A message with a "method" runs the first rule naming that method that still has uses left
// ("times", unlimited when absent). Actions, in order:
//   {"reply": value}                 answer the request with this result; "$params" echoes its params
//   {"error": value}                 answer the request with this error member
//   {"notify": method, "params": v, "repeat": n}
//                                    send a notification ("params" left out when absent), n times
//                                    (once when "repeat" is absent), as fast as the pipe takes them
//   {"request": method, "id": v, "params": v}   send a request of the agent's own
//   {"await_response": id}           read until the answer with this id arrives (logged as usual;
//                                    other messages read meanwhile are handled afterwards)
//   {"write": text}                  write raw text to standard output (no line feed added)
//   {"stderr": text, "repeat": n, "pad": b}
//                                    write text and a line feed to standard error, n times
//                                    (once when "repeat" is absent), "{n}" in the text replaced
//                                    by the line's number from 1 and b bytes of "x" after it (none
//                                    when "pad" is absent); each write waits for the pipe, as the
//                                    agent's own does
//   {"post": url, "body": value}     POST the body as JSON to url (http://127.0.0.1:port/path,
//                                    a model provider), reading its answer to the end
//   {"home_file": name, "text": t, "mode": m}
//                                    write $CODEX_HOME/name and give it mode m (a number; the
//                                    real agent sets its installation_id readable by all)
//   {"shell_snapshot": name}         write $CODEX_HOME/shell_snapshots/name as the real agent
//                                    records its shell: a line declare -x NAME="value" for
//                                    every variable of its environment
//   {"sleep_ms": n}
//   {"exit": code}
// An unmatched request gets {"code": -32601, "message": "fake codex has no rule for {method}"}
// under "unmatched": "error". Answers carry the request's own id. End of input ends the program.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string file_from(const char* variable, const char* home_name) {
  if (const char* value = std::getenv(variable)) return value;
  if (const char* home = std::getenv("CODEX_HOME")) return (std::filesystem::path(home) / home_name).string();
  return {};
}

class FakeCodex {
 public:
  FakeCodex(json scenario, std::string log_path) : scenario_(std::move(scenario)), log_(log_path, std::ios::app) {
    if (scenario_.contains("rules")) {
      for (const auto& rule : scenario_["rules"]) uses_left_.push_back(rule.value("times", -1));
    }
  }

  int run() {
    if (scenario_.contains("start")) run_actions(scenario_["start"], nullptr);
    std::string line;
    while (next_line(line)) handle(line);
    return 0;
  }

 private:
  bool next_line(std::string& line) {
    if (!backlog_.empty()) {
      line = std::move(backlog_.front());
      backlog_.pop_front();
      return true;
    }
    if (!std::getline(std::cin, line)) return false;
    log_ << line << '\n';
    log_.flush();
    return true;
  }

  void handle(const std::string& line) {
    json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("method") || !message["method"].is_string()) return;
    const std::string method = message["method"];
    const json* rule = take_rule(method);
    if (rule) {
      run_actions(rule->value("actions", json::array()), &message);
      return;
    }
    if (message.contains("id") && scenario_.value("unmatched", "error") == "error") {
      send({{"jsonrpc", "2.0"},
            {"id", message["id"]},
            {"error", {{"code", -32601}, {"message", "fake codex has no rule for " + method}}}});
    }
  }

  const json* take_rule(const std::string& method) {
    if (!scenario_.contains("rules")) return nullptr;
    const json& rules = scenario_["rules"];
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].value("method", "") != method || uses_left_[i] == 0) continue;
      if (uses_left_[i] > 0) --uses_left_[i];
      return &rules[i];
    }
    return nullptr;
  }

  void run_actions(const json& actions, const json* request) {
    for (const json& action : actions) {
      if (action.contains("reply") || action.contains("error")) {
        if (!request || !request->contains("id")) continue;
        json answer = {{"jsonrpc", "2.0"}, {"id", (*request)["id"]}};
        if (action.contains("error")) {
          answer["error"] = action["error"];
        } else {
          const json& result = action["reply"];
          answer["result"] = result == "$params" ? request->value("params", json()) : result;
        }
        send(answer);
      } else if (action.contains("notify")) {
        json note = {{"jsonrpc", "2.0"}, {"method", action["notify"]}};
        if (action.contains("params")) note["params"] = action["params"];
        const std::string line = note.dump() + '\n';
        for (long n = action.value("repeat", 1L); n > 0; --n) std::cout << line;
        std::cout << std::flush;
      } else if (action.contains("request")) {
        json ask = {{"jsonrpc", "2.0"}, {"id", action.value("id", json(0))}, {"method", action["request"]}};
        if (action.contains("params")) ask["params"] = action["params"];
        send(ask);
      } else if (action.contains("await_response")) {
        await_response(action["await_response"]);
      } else if (action.contains("write")) {
        std::cout << action["write"].get<std::string>() << std::flush;
      } else if (action.contains("stderr")) {
        const std::string text = action["stderr"].get<std::string>();
        const std::size_t mark = text.find("{n}");
        const long repeat = action.value("repeat", 1L);
        const std::string pad(action.value("pad", std::size_t{0}), 'x');
        for (long n = 1; n <= repeat; ++n) {
          std::cerr << (mark == std::string::npos ? text : text.substr(0, mark) + std::to_string(n) + text.substr(mark + 3))
                    << pad << '\n'
                    << std::flush;
        }
      } else if (action.contains("post")) {
        post(action["post"].get<std::string>(), action.value("body", json::object()));
      } else if (action.contains("home_file")) {
        const char* home = std::getenv("CODEX_HOME");
        const std::filesystem::path file = std::filesystem::path(home ? home : ".") / action["home_file"].get<std::string>();
        std::ofstream(file) << action.value("text", "");
        std::filesystem::permissions(file, static_cast<std::filesystem::perms>(action.value("mode", 0600)));
      } else if (action.contains("shell_snapshot")) {
        const char* home = std::getenv("CODEX_HOME");
        const std::filesystem::path folder = std::filesystem::path(home ? home : ".") / "shell_snapshots";
        std::filesystem::create_directories(folder);
        std::ofstream out(folder / action["shell_snapshot"].get<std::string>());
        for (char** entry = environ; entry && *entry; ++entry) {
          const std::string text(*entry);
          const std::size_t eq = text.find('=');
          if (eq == std::string::npos) continue;
          out << "declare -x " << text.substr(0, eq) << "=\"" << text.substr(eq + 1) << "\"\n";
        }
      } else if (action.contains("sleep_ms")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(action["sleep_ms"].get<int>()));
      } else if (action.contains("exit")) {
        std::cout.flush();
        std::_Exit(action["exit"].get<int>());
      }
    }
  }

  void await_response(const json& id) {
    std::deque<std::string> held;
    std::string line;
    while (std::getline(std::cin, line)) {
      log_ << line << '\n';
      log_.flush();
      json message = json::parse(line, nullptr, false);
      if (message.is_object() && !message.contains("method") && message.value("id", json()) == id) break;
      held.push_back(line);
    }
    for (auto& l : held) backlog_.push_back(std::move(l));
  }

  void send(const json& message) { std::cout << message.dump() << '\n' << std::flush; }

  static void post(const std::string& url, const json& body) {
    const std::string scheme = "http://";
    const std::size_t path_at = url.find('/', scheme.size());
    httplib::Client client(url.substr(0, path_at));
    client.set_read_timeout(30, 0);
    const httplib::Result answer =
        client.Post(path_at == std::string::npos ? "/" : url.substr(path_at), body.dump(), "application/json");
    if (!answer) std::cerr << "fake codex: POST " << url << " failed" << std::endl;
  }

  json scenario_;
  std::vector<int> uses_left_;
  std::ofstream log_;
  std::deque<std::string> backlog_;
};

void write_start_record(const std::string& log_path, int argc, char** argv) {
  json env = json::object();
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    const auto eq = text.find('=');
    env[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
  }
  json start = {{"pid", static_cast<long>(::getpid())},
                {"argv", std::vector<std::string>(argv, argv + argc)},
                {"cwd", std::filesystem::current_path().string()},
                {"env", env}};
  const std::string path = log_path + ".start.json";
  const std::string temp = path + ".tmp";
  std::ofstream(temp) << start.dump();
  std::filesystem::rename(temp, path);
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::string scenario_path = file_from("ORVEX_FAKE_CODEX_SCENARIO", "fake-codex-scenario.json");
  const std::string log_path = file_from("ORVEX_FAKE_CODEX_LOG", "fake-codex-received.jsonl");
  json scenario = json::object();
  if (!scenario_path.empty()) {
    std::ifstream in(scenario_path);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      scenario = json::parse(text.str(), nullptr, false);
      if (scenario.is_discarded()) {
        std::cerr << "fake codex: the scenario " << scenario_path << " is not JSON" << std::endl;
        return 2;
      }
    }
  }
  if (!log_path.empty()) write_start_record(log_path, argc, argv);
  return FakeCodex(std::move(scenario), log_path).run();
}
