/*
 * Turns a prompt into a short conversation title and applies it to a conversation whose title
 * origin is still "default". The title is worked out by pure text steps on views into the prompt,
 * then the manager writes it to its own record, to the agent's thread and to the session core, in
 * that order. A refusal by the agent undoes the record and ends the run before the core is
 * touched. The records map is the shared state, and its lock is held just for short lookups and
 * updates.
 */
#include "codex/titles.h"

#include <array>
#include <vector>

#include "codex/manager.h"
#include "core/error.h"
#include "core/report.h"
#include "core/text.h"

namespace orvex::codex {

namespace {

// Each opening ends in a space, so "pleased to meet you" keeps its first word.
constexpr std::array<std::string_view, 6> kPoliteOpenings = {"please ",  "can you ",       "could you ",
                                                             "would you ", "i want you to ", "i need you to "};

bool is_marker(char c) { return c == ' ' || c == '#' || c == '*' || c == '-' || c == '>'; }

bool is_edge(char32_t c) {
  return is_white_space(c) || c == U',' || c == U'-' || c == U':' || c == U';' || c == U'\u2014';
}

/// `text` without is_edge characters at either end.
std::string_view trim_edges(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Utf8Unit unit = decode_utf8(text, start);
    if (!is_edge(unit.scalar)) break;
    start += unit.length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Steps back over UTF-8 continuation bytes to the lead byte, so that a multi-byte edge such as
    // the em dash is decoded whole.
    std::size_t last = end - 1;
    while (last > start && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
    if (!is_edge(decode_utf8(text, last).scalar)) break;
    end = last;
  }
  return text.substr(start, end - start);
}

/// The first line that is not blank, without a carriage return before its line feed.
std::optional<std::string_view> first_line(std::string_view prompt) {
  while (!prompt.empty()) {
    const std::size_t feed = prompt.find('\n');
    std::string_view line = prompt.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!is_blank(line)) return line;
    if (feed == std::string_view::npos) break;
    prompt.remove_prefix(feed + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> automatic_thread_title(std::string_view prompt) {
  const std::optional<std::string_view> line = first_line(prompt);
  if (!line) return std::nullopt;
  std::string_view text = trim(*line);
  while (!text.empty() && is_marker(text.front())) text.remove_prefix(1);

  // ASCII lowering keeps byte positions, so an opening's size found here also cuts the original
  // text, whose case is kept.
  const std::string lower = ascii_lower(text);
  for (std::string_view opening : kPoliteOpenings) {
    if (lower.starts_with(opening)) {
      text = trim_start(text.substr(opening.size()));
      break;
    }
  }

  const std::vector<std::string_view> words = split_white_space(text);
  // "use $lint to fix src" gives "fix src": words 0 and 2 go as part of the call, and "$lint" as a
  // skill word. A later "to" stays.
  const bool skill_call = words.size() >= 2 && equals_ignore_ascii_case(words[0], "use") && words[1].starts_with('$');
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].starts_with('$')) continue;
    if (skill_call && (i == 0 || (i == 2 && equals_ignore_ascii_case(words[i], "to")))) continue;
    if (!joined.empty()) joined += ' ';
    joined += words[i];
  }

  std::string_view title = joined;
  if (const std::size_t stop = title.find_first_of(".!?"); stop != std::string_view::npos) title = title.substr(0, stop);
  title = trim_edges(title);
  if (title.empty()) return std::nullopt;

  std::string fitted;
  if (scalar_count(title) <= kMaxAutomaticTitle) {
    fitted = std::string(title);
  } else {
    // Counted in characters, since fitted.size() would count bytes. With 50 characters gathered, a
    // 6-letter word adds 7 with its space; 57 is over 56, so the loop ends, and no later, shorter
    // word is tried.
    std::size_t length = 0;
    for (std::string_view word : split_white_space(title)) {
      const std::size_t added = (fitted.empty() ? 0 : 1) + scalar_count(word);
      if (length + added > kMaxAutomaticTitle) break;
      if (!fitted.empty()) fitted += ' ';
      fitted += word;
      length += added;
    }
    if (fitted.empty()) return std::nullopt;
  }

  const Utf8Unit first = decode_utf8(fitted, 0);
  // Full upper casing can yield several characters ("ß" becomes "SS"), so the result is joined as
  // a string and may slightly pass the limit.
  return unicode_upper_full(first.scalar) + fitted.substr(first.length);
}

void CodexManager::set_automatic_title(const std::string& session_id, const std::string& prompt,
                                       const Session& session) const noexcept {
  try {
    {
      std::shared_lock lock(records_->mutex);
      auto it = records_->map.find(session_id);
      if (it == records_->map.end() || it->second.title_origin != "default") return;
    }
    const std::optional<std::string> title = automatic_thread_title(prompt);
    if (!title) return;
    std::optional<std::string> previous;
    {
      std::unique_lock lock(records_->mutex);
      auto it = records_->map.find(session_id);
      // The lock was released while the title was built, so the record may have gone meanwhile.
      if (it == records_->map.end()) return;
      previous = it->second.title;
      it->second.title = *title;
      it->second.title_origin = "automatic";
    }
    // A failed write is reported and goes no further: the title in memory stays and the later
    // steps still run.
    const auto persist = [&] {
      try {
        persist_records();
      } catch (...) {
        report("write " + records_path_.string() + ": " + to_error(std::current_exception()).chain());
      }
    };
    persist();

    try {
      // Runs without the records lock, because the call blocks until the agent answers or the
      // request times out.
      session.server->request("thread/name/set", {{"threadId", session.thread_id}, {"name", *title}});
    } catch (...) {
      // The agent refused the name: the next turn start tries again.
      {
        std::unique_lock lock(records_->mutex);
        if (auto it = records_->map.find(session_id); it != records_->map.end()) {
          it->second.title = previous;
          // Restoring "default" is what lets the check at the top pass again on a later call.
          it->second.title_origin = "default";
        }
      }
      persist();
      return;
    }

    try {
      auto change = core_.set_title(session_id, *title, session::TitleOrigin::Automatic);
      // Broadcasts only when the core returned a change that carries an event.
      if (change && change->event) core_.broadcast_committed(*change->event);
    } catch (...) {
      report("store the title of session " + session_id + ": " + to_error(std::current_exception()).chain());
    }
  } catch (...) {
  }
}

}  // namespace orvex::codex
