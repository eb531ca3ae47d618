// orvex-fake-victoria-logs: a stand-in for the VictoriaLogs server that the diagnostics log index
// runs, for tests. It takes the server's flags, listens where -httpListenAddr says, and serves
// the three routes the application uses:
//   GET  /health                 200 "OK"
//   POST /insert/jsonline        stores each JSON line of the body (the query must name
//                                _stream_fields, _msg_field and _time_field)
//   POST /select/logsql/query    form fields "query" and "limit"; answers one line
//                                {"journal_sequence":"N"} per match, as the real server writes
//                                fields (as text)
// The query language understood is the part the application writes: filters
// `_time:[START, END]`, `field:in("a","b")` and `field:="v"` joined by spaces, then exactly
// " | fields journal_sequence | sort by (journal_sequence) desc | limit N". Anything else is
// answered 400, so a malformed query fails the test that sent it.
//
// Files in the -storageDataPath folder (created when missing):
//   fake-argv.json   the argument vector of the last start, a JSON array
//   lines.jsonl      every stored line; read again at start, so data outlives a restart
//   requests.jsonl   one {"method","target","contentType","body"} per request received
// Environment knobs, read at start:
//   ORVEX_FAKE_VICTORIALOGS_HEALTH       status of /health (default 200)
//   ORVEX_FAKE_VICTORIALOGS_INSERT       status of an insert (default 200; nothing is stored
//                                        unless it is 2xx)
//   ORVEX_FAKE_VICTORIALOGS_EXIT         "start": exit 3 before listening
//   ORVEX_FAKE_VICTORIALOGS_IGNORE_TERM  "1": ignore SIGTERM
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/time.h"

namespace {

using nlohmann::json;

struct Filter {
  enum class Kind { time, in, equals } kind;
  std::string field;
  std::vector<std::string> values;  // time: start and end
};

struct Query {
  std::vector<Filter> filters;
  std::size_t limit = 0;
};

int env_status(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// A quoted value at `pos` (no escapes, as the application writes them); advances `pos`.
std::string take_quoted(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') throw std::runtime_error("expected a quoted value");
  std::size_t end = text.find('"', pos + 1);
  if (end == std::string_view::npos) throw std::runtime_error("unterminated quoted value");
  std::string value(text.substr(pos + 1, end - pos - 1));
  pos = end + 1;
  return value;
}

Query parse_query(std::string_view text) {
  constexpr std::string_view kPipes = " | fields journal_sequence | sort by (journal_sequence) desc | limit ";
  std::size_t pipes = text.find(kPipes);
  if (pipes == std::string_view::npos) throw std::runtime_error("missing the fields, sort and limit pipes");
  Query query;
  std::string limit(text.substr(pipes + kPipes.size()));
  if (limit.empty() || !std::all_of(limit.begin(), limit.end(), ::isdigit)) throw std::runtime_error("bad limit");
  query.limit = std::stoul(limit);

  std::string_view filters = text.substr(0, pipes);
  std::size_t pos = 0;
  while (pos < filters.size()) {
    std::size_t colon = filters.find(':', pos);
    if (colon == std::string_view::npos) throw std::runtime_error("filter without a field");
    Filter filter;
    filter.field = std::string(filters.substr(pos, colon - pos));
    pos = colon + 1;
    if (filter.field == "_time") {
      std::size_t end = filters.find(']', pos);
      if (filters.substr(pos, 1) != "[" || end == std::string_view::npos) throw std::runtime_error("bad time range");
      std::string_view range = filters.substr(pos + 1, end - pos - 1);
      std::size_t comma = range.find(", ");
      if (comma == std::string_view::npos) throw std::runtime_error("bad time range");
      filter.kind = Filter::Kind::time;
      filter.values = {std::string(range.substr(0, comma)), std::string(range.substr(comma + 2))};
      orvex::time::parse_rfc3339(filter.values[0]);
      orvex::time::parse_rfc3339(filter.values[1]);
      pos = end + 1;
    } else if (filters.substr(pos, 3) == "in(") {
      filter.kind = Filter::Kind::in;
      pos += 3;
      for (;;) {
        filter.values.push_back(take_quoted(filters, pos));
        if (pos < filters.size() && filters[pos] == ',') {
          ++pos;
          continue;
        }
        if (pos < filters.size() && filters[pos] == ')') {
          ++pos;
          break;
        }
        throw std::runtime_error("bad in() list");
      }
    } else if (filters.substr(pos, 1) == "=") {
      filter.kind = Filter::Kind::equals;
      ++pos;
      filter.values.push_back(take_quoted(filters, pos));
    } else {
      throw std::runtime_error("unknown filter on " + filter.field);
    }
    query.filters.push_back(std::move(filter));
    if (pos < filters.size()) {
      if (filters[pos] != ' ') throw std::runtime_error("filters must be separated by one space");
      ++pos;
    }
  }
  if (query.filters.empty() || query.filters.front().kind != Filter::Kind::time) {
    throw std::runtime_error("the query must begin with a time range");
  }
  return query;
}

bool matches(const Query& query, const json& line) {
  for (const Filter& filter : query.filters) {
    auto it = line.find(filter.field);
    if (it == line.end() || !it->is_string()) return false;
    const std::string& value = it->get_ref<const std::string&>();
    switch (filter.kind) {
      case Filter::Kind::time: {
        auto at = orvex::time::parse_rfc3339(value);
        if (at < orvex::time::parse_rfc3339(filter.values[0]) || at > orvex::time::parse_rfc3339(filter.values[1])) {
          return false;
        }
        break;
      }
      case Filter::Kind::in:
      case Filter::Kind::equals:
        if (std::find(filter.values.begin(), filter.values.end(), value) == filter.values.end()) return false;
        break;
    }
  }
  return true;
}

class FakeServer {
 public:
  explicit FakeServer(std::filesystem::path storage) : storage_(std::move(storage)) {
    std::ifstream in(storage_ / "lines.jsonl");
    for (std::string text; std::getline(in, text);) {
      if (!text.empty()) lines_.push_back(json::parse(text));
    }
  }

  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    json entry = {{"method", req.method},
                  {"target", req.target},
                  {"contentType", req.get_header_value("Content-Type")},
                  {"body", req.body}};
    std::ofstream(storage_ / "requests.jsonl", std::ios::app) << entry.dump() << '\n';
  }

  // Stores the lines of an insert body; false when one is not a JSON object.
  bool insert(std::string_view body) {
    std::vector<json> parsed;
    std::size_t pos = 0;
    while (pos < body.size()) {
      std::size_t end = body.find('\n', pos);
      std::string_view text = body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      pos = end == std::string_view::npos ? body.size() : end + 1;
      if (text.empty()) continue;
      json value = json::parse(text, nullptr, false);
      if (!value.is_object()) return false;
      parsed.push_back(std::move(value));
    }
    std::lock_guard lock(mutex_);
    std::ofstream out(storage_ / "lines.jsonl", std::ios::app);
    for (json& value : parsed) {
      out << value.dump() << '\n';
      lines_.push_back(std::move(value));
    }
    return true;
  }

  std::string search(const Query& query, std::size_t form_limit) {
    std::vector<long long> found;
    {
      std::lock_guard lock(mutex_);
      for (const json& line : lines_) {
        if (!matches(query, line)) continue;
        auto sequence = line.find("journal_sequence");
        if (sequence != line.end() && sequence->is_string()) found.push_back(std::stoll(sequence->get<std::string>()));
      }
    }
    std::sort(found.begin(), found.end(), std::greater<>());
    found.resize(std::min({found.size(), query.limit, form_limit}));
    std::string out;
    for (long long sequence : found) out += json{{"journal_sequence", std::to_string(sequence)}}.dump() + "\n";
    return out;
  }

 private:
  std::filesystem::path storage_;
  std::mutex mutex_;
  std::vector<json> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string storage;
  std::string listen;
  json args = json::array();
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    args.push_back(arg);
    if (arg.rfind("-storageDataPath=", 0) == 0) storage = arg.substr(17);
    if (arg.rfind("-httpListenAddr=", 0) == 0) listen = arg.substr(16);
  }
  std::size_t colon = listen.rfind(':');
  if (storage.empty() || colon == std::string::npos) {
    std::cerr << "fake victoria-logs: -storageDataPath and -httpListenAddr are required\n";
    return 2;
  }
  std::filesystem::create_directories(storage);
  std::ofstream(std::filesystem::path(storage) / "fake-argv.json") << args.dump();

  const char* exit_at = std::getenv("ORVEX_FAKE_VICTORIALOGS_EXIT");
  if (exit_at && std::string_view(exit_at) == "start") {
    std::cerr << "fake victoria-logs: exiting at start as asked\n";
    return 3;
  }
  const char* ignore_term = std::getenv("ORVEX_FAKE_VICTORIALOGS_IGNORE_TERM");
  if (ignore_term && std::string_view(ignore_term) == "1") ::signal(SIGTERM, SIG_IGN);
  const int health_status = env_status("ORVEX_FAKE_VICTORIALOGS_HEALTH", 200);
  const int insert_status = env_status("ORVEX_FAKE_VICTORIALOGS_INSERT", 200);

  FakeServer fake(storage);
  httplib::Server server;
  server.Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    res.status = health_status;
    res.set_content("OK", "text/plain");
  });
  server.Post("/insert/jsonline", [&](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    if (!req.has_param("_stream_fields") || !req.has_param("_msg_field") || !req.has_param("_time_field")) {
      res.status = 400;
      res.set_content("missing _stream_fields, _msg_field or _time_field", "text/plain");
      return;
    }
    res.status = insert_status;
    if (insert_status < 200 || insert_status > 299) return;
    if (!fake.insert(req.body)) {
      res.status = 400;
      res.set_content("a line is not a JSON object", "text/plain");
    }
  });
  server.Post("/select/logsql/query", [&](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    try {
      Query query = parse_query(req.get_param_value("query"));
      const std::string limit = req.get_param_value("limit");
      std::size_t form_limit = limit.empty() ? query.limit : std::stoul(limit);
      res.set_content(fake.search(query, form_limit), "application/stream+json");
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(std::string("cannot parse query: ") + e.what(), "text/plain");
    }
  });

  std::cout << "fake victoria-logs listening on " << listen << std::endl;
  if (!server.listen(listen.substr(0, colon), std::stoi(listen.substr(colon + 1)))) {
    std::cerr << "fake victoria-logs: cannot listen on " << listen << "\n";
    return 1;
  }
  return 0;
}
