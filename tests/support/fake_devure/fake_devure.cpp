// orvex-fake-devure: a stand-in for the managed Devure Python runtime and its daemon, for tests.
// A one-line interpreter script execs it with the interpreter's own arguments, so it answers
// the three ways the application runs that interpreter:
//   -c "import fastapi, ..."             the runtime check: exits with "import_status" (0)
//   -c <download script> ID REV TARGET   a model download: writes a small valid model folder
//   -m devure_daemon                     the daemon: HTTP on ORVEX_DEVURE_HOST:ORVEX_DEVURE_PORT
// The daemon requires "Authorization: Bearer $ORVEX_DEVURE_API_KEY" on every route and serves
// /health, the model load and unload, /v1/models, the settings, the telemetry snapshot and
// stream, and the Responses API stream the coding agent uses. It ends on TERM, and by itself
// once the process named by ORVEX_DESKTOP_PARENT_PID is gone.
//
// Files (from the environment):
//   ORVEX_FAKE_DEVURE_SCENARIO  JSON object saying how to answer (keys below; all optional)
//   ORVEX_FAKE_DEVURE_LOG       every request as a JSON line {method, path, authorization,
//                               body}; beside it, "{log}.start.json" with {pid, pgid, sid, argv,
//                               cwd, env} written at start, and "{log}.download.json" with the
//                               download's arguments
// Scenario keys:
//   "import_status": n         exit status of the runtime check
//   "loading_ms": n            /health says "loading" for this long after start
//   "status": text             /health "status" afterwards ("ready")
//   "responses_api": bool      /health "responsesApi" (true)
//   "loaded_model": text       model resident at start (none)
//   "ignore_term": bool        ignore SIGTERM (false)
//   "load", "unload", "settings", "settings_put", "inference", "models":
//                              {"status": n, "body": json, "raw": text, "delay_ms": n}; defaults
//                              answer 200 with a sensible body ("$patch" in a settings_put body
//                              echoes the request)
//   "stream": {"chunks": [text], "chunk_delay_ms": n, "hold_open": bool,
//              "gate": {"before": k, "file": path}}   chunk k and later wait for the file
//   "download": {"exit": n, "stderr": text, "steps": n, "step_ms": n, "valid": bool}
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string env(const char* name, const std::string& fallback = {}) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

json load_scenario() {
  std::string path = env("ORVEX_FAKE_DEVURE_SCENARIO");
  if (path.empty()) return json::object();
  std::ifstream in(path);
  json scenario = json::parse(in, nullptr, false);
  return scenario.is_object() ? scenario : json::object();
}

void write_json(const std::string& path, const json& value) {
  if (path.empty()) return;
  std::ofstream(path) << value.dump();
}

json environment() {
  json out = json::object();
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    std::size_t eq = text.find('=');
    if (eq != std::string::npos) out[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return out;
}

// ---- the download ------------------------------------------------------------------------------

/// Writes a model folder with one shard holding one 16-byte tensor (`valid` false: a truncated
/// shard), in `steps` parts `step_ms` apart so that the folder grows while it is watched.
int download(const json& scenario, int argc, char** argv) {
  json plan = scenario.value("download", json::object());
  std::string log = env("ORVEX_FAKE_DEVURE_LOG");
  json args = json::array();
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  if (!log.empty()) write_json(log + ".download.json", {{"args", args}, {"script", argv[2]}});
  if (argc < 6) {
    std::cerr << "usage: -c SCRIPT REPO REVISION TARGET" << std::endl;
    return 2;
  }
  fs::path target = argv[5];
  int steps = plan.value("steps", 1);
  int step_ms = plan.value("step_ms", 0);
  for (int step = 0; step < steps; ++step) {
    std::ofstream(target / ("part-" + std::to_string(step) + ".incomplete")) << std::string(1024, 'x');
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  for (int step = 0; step < steps; ++step) fs::remove(target / ("part-" + std::to_string(step) + ".incomplete"));
  if (plan.value("exit", 0) != 0) {
    std::cerr << plan.value("stderr", std::string());
    return plan.value("exit", 1);
  }
  std::ofstream(target / "config.json") << R"({"model_type": "devure"})";
  std::ofstream(target / "model.safetensors.index.json")
      << R"({"metadata": {"total_size": 16}, "weight_map": {"w": "model-00001-of-00001.safetensors"}})";
  std::string header = R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})";
  std::string shard;
  for (int i = 0; i < 8; ++i) shard.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xff));
  shard += header;
  shard += std::string(plan.value("valid", true) ? 16 : 15, '\0');
  std::ofstream(target / "model-00001-of-00001.safetensors", std::ios::binary) << shard;
  std::cerr << plan.value("stderr", std::string());
  return 0;
}

// ---- the daemon --------------------------------------------------------------------------------

class Daemon {
 public:
  explicit Daemon(json scenario) : scenario_(std::move(scenario)), log_path_(env("ORVEX_FAKE_DEVURE_LOG")) {
    started_ = std::chrono::steady_clock::now();
    if (scenario_.contains("loaded_model") && scenario_["loaded_model"].is_string()) loaded_ = scenario_["loaded_model"];
    status_ = scenario_.value("status", std::string("ready"));
  }

  int run(int argc, char** argv) {
    if (scenario_.value("ignore_term", false)) ::signal(SIGTERM, SIG_IGN);
    json args = json::array();
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    if (!log_path_.empty()) {
      write_json(log_path_ + ".start.json", {{"pid", ::getpid()},
                                            {"pgid", ::getpgrp()},
                                            {"sid", ::getsid(0)},
                                            {"argv", args},
                                            {"cwd", fs::current_path().string()},
                                            {"env", environment()}});
    }
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      reload_scenario();
      if (req.get_header_value("Authorization") == "Bearer " + env("ORVEX_DEVURE_API_KEY")) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      res.status = 401;
      res.set_content(R"({"error": {"code": "unauthorized"}})", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
    server_.Get("/health", [this](const httplib::Request&, httplib::Response& res) { health(res); });
    server_.Post(R"(/v1/orvex/models/(.+)/load)", [this](const httplib::Request& req, httplib::Response& res) {
      answer("load", {{"resident", true}}, res);
      json outcome = json::parse(res.body, nullptr, false);
      if (res.status >= 200 && res.status < 300 && outcome.is_object() && outcome.value("resident", false)) {
        std::lock_guard lock(mutex_);
        loaded_ = req.matches[1].str();
        status_ = "ready";
      }
    });
    server_.Post("/v1/orvex/model/unload", [this](const httplib::Request&, httplib::Response& res) {
      answer("unload", {{"detail", "released"}}, res);
      if (res.status >= 200 && res.status < 300) {
        std::lock_guard lock(mutex_);
        loaded_.reset();
        status_ = "unloaded";
      }
    });
    server_.Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) { answer("models", catalog(), res); });
    server_.Get("/v1/orvex/settings", [this](const httplib::Request&, httplib::Response& res) {
      answer("settings", {{"idleUnloadAfterSeconds", 600}}, res);
    });
    server_.Put("/v1/orvex/settings", [this](const httplib::Request& req, httplib::Response& res) {
      answer("settings_put", {{"applied", "$patch"}}, res, req.body);
    });
    server_.Get("/v1/orvex/inference", [this](const httplib::Request&, httplib::Response& res) {
      answer("inference", {{"model", loaded_model()}, {"resident", true}}, res);
    });
    server_.Get("/v1/orvex/inference/stream", [this](const httplib::Request&, httplib::Response& res) { stream(res); });
    server_.Post("/v1/responses", [](const httplib::Request&, httplib::Response& res) { responses(res); });

    std::thread watch([this] { watch_parent(); });
    watch.detach();
    std::string host = env("ORVEX_DEVURE_HOST", "127.0.0.1");
    int port = std::atoi(env("ORVEX_DEVURE_PORT", "7333").c_str());
    if (!server_.listen(host, port)) {
      std::cerr << "fake devure: cannot listen on " << host << ":" << port << std::endl;
      return 3;
    }
    return 0;
  }

 private:
  /// A test may change the scenario while the daemon runs; each request reads it afresh.
  void reload_scenario() {
    json scenario = load_scenario();
    std::lock_guard lock(mutex_);
    scenario_ = std::move(scenario);
  }

  json plan(const std::string& route) {
    std::lock_guard lock(mutex_);
    return scenario_.value(route, json::object());
  }

  void record(const httplib::Request& req) {
    if (log_path_.empty()) return;
    json line = {{"method", req.method},
                 {"path", req.path},
                 {"authorization", req.get_header_value("Authorization")},
                 {"body", req.body}};
    std::lock_guard lock(log_mutex_);
    std::ofstream(log_path_, std::ios::app) << line.dump() << '\n';
  }

  json loaded_model() {
    std::lock_guard lock(mutex_);
    return loaded_ ? json(*loaded_) : json(nullptr);
  }

  void health(httplib::Response& res) {
    auto since = std::chrono::steady_clock::now() - started_;
    json body;
    {
      std::lock_guard lock(mutex_);
      body = {{"responsesApi", scenario_.value("responses_api", true)}, {"backend", "mlx_lm"}};
      bool loading = since < std::chrono::milliseconds(scenario_.value("loading_ms", 0));
      body["status"] = loading ? "loading" : status_;
      if (loaded_) body["loadedModel"] = *loaded_;
    }
    res.set_content(body.dump(), "application/json");
  }

  json catalog() {
    std::string slug = env("ORVEX_DEVURE_DEFAULT_MODEL", "razavevi/Devure-XS-2.1-NVFP4-mlx");
    return {{"models",
             {{{"slug", slug},
               {"display_name", "Devure XS 2.1"},
               {"description", "Local Devure model"},
               {"base_instructions", "You are a coding agent."},
               {"default_reasoning_level", "medium"},
               {"default_service_tier", "default"},
               {"shell_type", "default"},
               {"supported_reasoning_levels", {{{"effort", "medium"}, {"description", "balanced"}}}},
               {"service_tiers", json::array()},
               {"input_modalities", {"text"}},
               {"context_window", 131072},
               {"max_context_window", 131072},
               {"supported_in_api", true},
               {"supports_parallel_tool_calls", false},
               {"supports_search_tool", false}}}}};
  }

  /// The scenario's answer for `route`, else 200 with `fallback`.
  void answer(const std::string& route, const json& fallback, httplib::Response& res, const std::string& request_body = {}) {
    json plan = this->plan(route);
    if (plan.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(plan["delay_ms"].get<int>()));
    res.status = plan.value("status", 200);
    if (plan.contains("raw")) {
      res.set_content(plan["raw"].get<std::string>(), "text/plain");
      return;
    }
    json body = plan.contains("body") ? plan["body"] : fallback;
    for (auto& [key, value] : body.items()) {
      if (value == "$patch") value = json::parse(request_body, nullptr, false);
    }
    res.set_content(body.dump(), "application/json");
  }

  void stream(httplib::Response& res) {
    json plan = this->plan("stream");
    auto chunks = std::make_shared<std::vector<std::string>>(plan.value("chunks", std::vector<std::string>{}));
    int delay = plan.value("chunk_delay_ms", 0);
    bool hold = plan.value("hold_open", false);
    const json gate = plan.value("gate", json::object());
    const std::size_t gated = gate.value("before", chunks->size());
    const std::string gate_file = gate.value("file", std::string());
    res.set_chunked_content_provider("text/event-stream", [chunks, delay, hold, gated, gate_file,
                                                           next = std::size_t{0}](std::size_t,
                                                                                  httplib::DataSink& sink) mutable {
      if (next < chunks->size()) {
        if (next > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        while (next >= gated && !fs::exists(gate_file)) {
          if (!sink.is_writable()) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string& chunk = (*chunks)[next++];
        return sink.write(chunk.data(), chunk.size());
      }
      if (hold) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return sink.is_writable();
      }
      sink.done();
      return true;
    });
  }

  static void responses(httplib::Response& res) {
    auto event = [](const std::string& type, json data) {
      data["type"] = type;
      return "event: " + type + "\ndata: " + data.dump() + "\n\n";
    };
    json item = {{"type", "message"}, {"role", "assistant"}, {"id", "msg_fake"},
                 {"content", {{{"type", "output_text"}, {"text", "Hello from the local model."}}}}};
    std::string body = event("response.created", {{"response", {{"id", "resp_fake"}}}}) +
                       event("response.output_item.added", {{"output_index", 0}, {"item", item}}) +
                       event("response.output_text.delta", {{"output_index", 0}, {"delta", "Hello from the local model."}}) +
                       event("response.output_item.done", {{"output_index", 0}, {"item", item}}) +
                       event("response.completed",
                             {{"response",
                               {{"id", "resp_fake"},
                                {"usage",
                                 {{"input_tokens", 12},
                                  {"input_tokens_details", {{"cached_tokens", 0}}},
                                  {"output_tokens", 6},
                                  {"output_tokens_details", {{"reasoning_tokens", 0}}},
                                  {"total_tokens", 18}}}}}});
    res.set_content(body, "text/event-stream");
  }

  void watch_parent() {
    std::string parent = env("ORVEX_DESKTOP_PARENT_PID");
    if (parent.empty()) return;
    pid_t pid = static_cast<pid_t>(std::atoi(parent.c_str()));
    while (pid > 0 && ::kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::_Exit(0);
  }

  json scenario_;
  std::string log_path_;
  httplib::Server server_;
  std::chrono::steady_clock::time_point started_;
  std::mutex mutex_;
  std::optional<std::string> loaded_;
  std::string status_;
  std::mutex log_mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  json scenario = load_scenario();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "-c" && argc > 2 && std::string(argv[2]).rfind("import fastapi", 0) == 0) {
    return scenario.value("import_status", 0);
  }
  if (mode == "-c") return download(scenario, argc, argv);
  if (mode == "-m" && argc > 2 && std::string(argv[2]) == "devure_daemon") return Daemon(std::move(scenario)).run(argc, argv);
  std::cerr << "fake devure: unexpected arguments" << std::endl;
  return 2;
}
