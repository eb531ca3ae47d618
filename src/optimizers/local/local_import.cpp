/*
 * Turns a path, either an event feed or a folder holding one, into a list of JSON events with a
 * run id, an algorithm and a source. import_local_path resolves the path, keeps it within the
 * allowed root and picks the feed, then import_events_file reads and parses it. The algorithm is
 * sniffed in a separate, shorter read of the same file. Nothing is shared between calls; failures
 * are thrown as errors, except in sniffing, where an unreadable file just gives no answer.
 */
#include "optimizers/local/local_import.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace orvex::optimizers::local {

namespace fs = std::filesystem;

namespace {

// The error_code form makes a missing or unreachable path count as "not a file" instead of
// throwing, so candidates can be probed freely.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The file's bytes up to `limit`, or up to the end of its `max_lines`-th line when that comes
// first; `whole` tells whether the end of the file was reached.
std::string read_bounded(const fs::path& path, std::uint64_t limit, bool& whole,
                         std::size_t max_lines = static_cast<std::size_t>(-1)) {
  // The user's file: opened without waiting, and only a regular file is read.
  OpenedFile file = open_outside_file(path, std::numeric_limits<std::uint64_t>::max());
  std::string bytes;
  std::size_t lines = 0;
  char buffer[64 * 1024];
  whole = true;
  for (;;) {
    const ssize_t n = ::read(file.fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal has taken nothing and is simply made again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error(errno);
    if (n == 0) break;
    const std::size_t got = static_cast<std::size_t>(n);
    bytes.append(buffer, got);
    // A file of exactly `limit` bytes passes as whole; one byte more is cut back to `limit` and
    // reported as not whole.
    if (bytes.size() > limit) {
      bytes.resize(limit);
      whole = false;
      break;
    }
    lines += static_cast<std::size_t>(std::count(buffer, buffer + got, '\n'));
    // Lines are counted per buffer, so the text may run on past the last wanted line and end in a
    // partial one. The caller that sets `max_lines` drops the surplus itself.
    if (lines >= max_lines) {
      whole = false;
      break;
    }
  }
  return bytes;
}

// The whole file as UTF-8 text, refused above the size limit.
std::string read_events_text(const fs::path& path) {
  return with_context("read local optimizer events " + path.string(), [&] {
    const char* too_large = "file is larger than the 64 MiB limit";
    std::error_code ec;
    // Spares reading a file already known to be too large. The bounded read below still applies
    // the limit when the size can't be had or the file grows meanwhile.
    if (std::uintmax_t size = fs::file_size(path, ec); !ec && size > kMaxEventFileBytes) throw Error(too_large);
    bool whole = false;
    std::string text = read_bounded(path, kMaxEventFileBytes, whole);
    if (!whole) throw Error(too_large);
    if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return text;
  });
}

// The lines of `text` split at line feeds (a trailing carriage return stays; callers trim).
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\n\nb\n" gives "a", "" and "b": blank
  // lines are kept, so line numbers stay true, but a final line feed adds no empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The last component of `path` when it is valid UTF-8 and not empty.
std::optional<std::string> usable_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

// Gives the first non-empty text id in feed order. Within an event the first key present decides
// alone: with "optimizer_run_id" null and "run_id" "r1", the event is passed over and the search
// goes on to the next one.
std::optional<std::string> first_run_id(const std::vector<nlohmann::json>& events) {
  for (const nlohmann::json& event : events) {
    if (!event.is_object()) continue;
    const nlohmann::json* candidate = nullptr;
    if (event.contains("optimizer_run_id")) {
      candidate = &event["optimizer_run_id"];
    } else if (event.contains("run_id")) {
      candidate = &event["run_id"];
    } else {
      candidate = json::lookup(event, "/fields/run_id");
      if (!candidate) candidate = json::lookup(event, "/payload/run_id");
    }
    if (candidate && candidate->is_string() && !candidate->get_ref<const std::string&>().empty()) {
      return candidate->get<std::string>();
    }
  }
  return std::nullopt;
}

// Brings spellings together: "Go_Explore" becomes "go-explore" and then "ro-ro". Other names come
// back in lower case with hyphens, and a blank one as empty text, which the sniffing skips.
std::string canonical_algorithm(std::string_view named) {
  std::string id = ascii_lower(trim(named));
  std::replace(id.begin(), id.end(), '_', '-');
  if (id == "goex" || id == "ro-ro" || id == "go-explore") return "ro-ro";
  return id;
}

// How a path is named in a message: relative to the allowed root when there is one, so that a
// confined caller learns nothing of the folders around it; `given` (the caller's own text) for
// a path outside it.
std::string shown(const fs::path& path, const std::optional<fs::path>& allowed_root, std::string_view given) {
  if (!allowed_root) return path.string();
  const fs::path root = weakly_canonical_path(*allowed_root);
  const fs::path resolved = weakly_canonical_path(path);
  if (!path_is_within(root, resolved)) return std::string(given);
  const std::string relative = resolved.lexically_relative(root).generic_string();
  return relative.empty() ? "." : relative;
}

// Refuses `path` (resolved, links followed) outside the allowed root, naming it as `given`.
void check_within(const fs::path& path, const std::optional<fs::path>& allowed_root, std::string_view given) {
  if (!allowed_root) return;
  fs::path root = weakly_canonical_path(*allowed_root);
  fs::path resolved = weakly_canonical_path(path);
  if (!path_is_within(root, resolved)) {
    throw Error("local optimizer path `" + std::string(given) + "` is outside the workspace");
  }
}

// The feed picked for a folder. `name` becomes the run id when the folder's name is usable, else
// `fallback_id` does; `fallback_algorithm` counts only when sniffing the feed finds nothing.
struct Choice {
  fs::path file;
  std::optional<std::string> name;
  std::string fallback_id;
  std::string fallback_algorithm;
};

// The order of the probes is the precedence: the folder's own artifacts, then the entries of
// "runs", then the flat file names. The first hit wins, and the place it was found sets the
// fallback algorithm.
std::optional<Choice> choose_in_folder(const fs::path& folder) {
  const std::optional<std::string> name = usable_name(folder);
  if (fs::path f = folder / "artifacts" / "events.optimizer.jsonl"; is_file(f)) {
    return Choice{f, name, "optimizer_local", "ro-ro"};
  }
  if (fs::path f = folder / "artifacts" / "events.jsonl"; is_file(f)) return Choice{f, name, "goex_local", "ro-ro"};
  if (fs::path runs = folder / "runs"; is_folder(runs)) {
    std::vector<std::pair<fs::path, fs::path>> found;  // (feed, its run entry)
    std::error_code ec;
    fs::directory_iterator it(runs, ec);
    if (ec) throw os_error(ec.value()).context("read " + runs.string());
    // A failed increment sets `ec` and ends the iteration, so the check after the loop is what
    // keeps a partial listing from passing for a full one.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path entry = it->path();
      if (fs::path f = entry / "artifacts" / "events.optimizer.jsonl"; is_file(f)) {
        found.emplace_back(f, entry);
      } else if (fs::path g = entry / "artifacts" / "events.jsonl"; is_file(g)) {
        found.emplace_back(g, entry);
      }
    }
    if (ec) throw os_error(ec.value()).context("read " + runs.string());
    if (!found.empty()) {
      // Greatest by path order, not by time: "run_9" wins over "run_10", because '9' sorts after
      // '1'.
      auto greatest = std::max_element(found.begin(), found.end());
      return Choice{greatest->first, usable_name(greatest->second), "goex_local", "ro-ro"};
    }
  }
  for (const char* candidate : {"events.optimizer.jsonl", "artifacts/event_feed.jsonl", "events.jsonl",
                                "event_feed.jsonl", "logs/events.jsonl"}) {
    if (fs::path f = folder / candidate; is_file(f)) return Choice{f, name, "gepa_local", "gepa"};
  }
  return std::nullopt;
}

}  // namespace

// Looks at the first 20 lines only. An algorithm named by an event wins; text markers are searched
// only when no event names one.
std::optional<std::string> sniff_algorithm(const fs::path& file) {
  std::string text;
  try {
    bool whole = false;
    text = read_bounded(file, kMaxEventFileBytes, whole, 20);
  } catch (const Error&) {
    return std::nullopt;
  }
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() > 20) lines.resize(20);
  for (std::string_view line : lines) {
    // Lines that don't parse are passed over, so one broken line doesn't end the search.
    std::optional<nlohmann::json> value = json::try_parse_value(line);
    if (!value || !value->is_object()) continue;
    // "algorithm_id" takes precedence; if it is there but not text, the line is skipped without a
    // look at "algorithm".
    const nlohmann::json* named = value->contains("algorithm_id") ? &(*value)["algorithm_id"]
                                  : value->contains("algorithm")  ? &(*value)["algorithm"]
                                                                  : nullptr;
    if (!named || !named->is_string()) continue;
    std::string id = canonical_algorithm(named->get_ref<const std::string&>());
    if (!id.empty()) return id;
  }
  std::string head;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) head += '\n';
    head += lines[i];
  }
  auto has = [&](std::string_view marker) { return head.find(marker) != std::string::npos; };
  // The order matters when several markers occur: a feed with "gepa." that also mentions "theme"
  // is "gepa", since the loosest words are tried last.
  if (has("\"sft.") || has("sft.dataset") || has("sft.training")) return "sft";
  if (has("event_stream_record.v1") || has("gepa.")) return "gepa";
  if (has("goex") || has("ro-ro") || has("theme")) return "ro-ro";
  return std::nullopt;
}

LocalOptimizerImport import_events_file(const fs::path& file, const std::optional<std::string>& source_run_id,
                                        const std::optional<std::string>& algorithm_id) {
  const std::string text = read_events_text(file);
  LocalOptimizerImport feed;
  std::size_t number = 0;
  for (std::string_view line : split_lines(text)) {
    ++number;
    line = trim(line);
    if (line.empty()) continue;
    // `number` counts blank lines too, so the message names the line as an editor shows it.
    nlohmann::json value = with_context("parse line " + std::to_string(number), [&] { return json::parse_value(line); });
    // Events are numbered by their place among the events, not by line: a blank line leaves no
    // hole in the run's history.
    if (value.is_object() && !value.contains("_seq") && !value.contains("sequence_number") && !value.contains("seq")) {
      // An event with a number of its own keeps it but still takes up a place: after a first event
      // with "seq" 7, an unnumbered second one gets 2.
      value["_seq"] = static_cast<std::uint64_t>(feed.events.size() + 1);
    }
    feed.events.push_back(std::move(value));
  }
  // Reached by an empty file and by one of blank lines only.
  if (feed.events.empty()) throw Error("local optimizer event feed is empty: " + file.string());

  if (algorithm_id) {
    feed.algorithm_id = *algorithm_id;
  } else {
    feed.algorithm_id = sniff_algorithm(file).value_or("gepa");
  }
  // The caller's id comes first, then one named in the events, then the file's name without its
  // extension ("events.jsonl" gives "events"). A folder import passes an id each time, so ids
  // inside its events are not consulted.
  if (source_run_id) {
    feed.source_run_id = *source_run_id;
  } else if (std::optional<std::string> named = first_run_id(feed.events)) {
    feed.source_run_id = *named;
  } else if (std::string stem = file.stem().string(); !stem.empty() && is_valid_utf8(stem)) {
    feed.source_run_id = stem;
  } else {
    feed.source_run_id = "local_optimizer";
  }
  feed.source_path = file.string();
  feed.description = "imported from " + feed.source_path;
  return feed;
}

LocalOptimizerImport import_local_path(std::string_view path_text, const std::optional<fs::path>& allowed_root) {
  fs::path path(path_text);
  // A confined caller names its paths from the folder it is confined to.
  if (allowed_root && path.is_relative()) path = *allowed_root / path;
  std::error_code ec;
  // On failure the path stays as it was, so a missing one gets as far as the "does not exist"
  // message below. The root is checked before that, so a path outside it gets the same refusal
  // whether or not it exists.
  if (fs::path resolved = fs::canonical(path, ec); !ec) path = resolved;
  check_within(path, allowed_root, path_text);

  if (is_file(path)) return import_events_file(path, std::nullopt, std::nullopt);
  if (!is_folder(path)) {
    throw Error("local optimizer path does not exist: " + (allowed_root ? std::string(path_text) : path.string()));
  }

  std::optional<Choice> choice = choose_in_folder(path);
  if (!choice) throw Error("no local optimizer event feed found under " + shown(path, allowed_root, path_text));
  // The folder passed the check, but the feed in it may be a link leading out of the root, so the
  // file is checked as well.
  check_within(choice->file, allowed_root, shown(choice->file.parent_path(), allowed_root, path_text) + "/" +
                                               choice->file.filename().string());
  // What the feed says of itself beats the guess from its place. The result is handed on, which
  // spares import_events_file a second sniff.
  std::string algorithm = sniff_algorithm(choice->file).value_or(choice->fallback_algorithm);
  return import_events_file(choice->file, choice->name.value_or(choice->fallback_id), algorithm);
}

}  // namespace orvex::optimizers::local
