#include "codex/stderr_journal.h"

#include <algorithm>
#include <array>
#include <utility>

#include "codex/oauth_redaction.h"
#include "diagnostics/redact.h"

namespace orvex::codex {

namespace {

/// How far back from a cut the line is taken back to a white space, so that no key is stored in
/// part (a part that no redaction recognises); keys are shorter than this.
constexpr std::size_t kCutWindow = 512;

std::size_t first_lines(const StderrLimits& limits) {
  return limits.lines_per_span > limits.last_lines ? limits.lines_per_span - limits.last_lines : 0;
}
std::size_t last_share(const StderrLimits& limits) { return limits.queued_bytes / 4; }
std::size_t queue_share(const StderrLimits& limits) { return limits.queued_bytes - last_share(limits); }

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// --- The values of credential-named words --------------------------------------------------------

constexpr std::array<std::string_view, 11> kCredentialEndings = {
    "apikey",     "token",       "secret",     "password",  "passwd",   "passphrase",
    "credential", "credentials", "privatekey", "accesskey", "secretkey",
};

bool names_credential(std::string_view word) {
  const std::string key = diagnostics::normalize_key(word);
  if (key == "key" || key == "auth") return true;
  return std::any_of(kCredentialEndings.begin(), kCredentialEndings.end(),
                     [&](std::string_view ending) { return key.ends_with(ending); });
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool ends_value(char c) {
  switch (c) {
    case ',':
    case ';':
    case ')':
    case ']':
    case '}':
    case '&':
    case '"':
    case '\'': return true;
    default: return is_ascii_blank(c);
  }
}

/// `text` with the value after every credential-named word and its "=" or ":" masked: the word
/// may stand in quotes, blanks may stand around the sign, and a value in quotes is masked between
/// them. One pass.
std::string mask_credential_values(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t sign = text.find_first_of("=:"); sign != std::string_view::npos;
       sign = text.find_first_of("=:", std::max(sign + 1, copied))) {
    std::size_t end = sign;
    while (end > copied && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    if (end > copied && (text[end - 1] == '"' || text[end - 1] == '\'')) --end;
    std::size_t start = end;
    while (start > copied && is_word_char(text[start - 1])) --start;
    if (start == end || !names_credential(text.substr(start, end - start))) continue;
    std::size_t value = sign + 1;
    if (value < text.size() && text[value] == '=') ++value;  // ":=" and "=="
    while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
    if (value == text.size()) continue;
    std::size_t value_end;
    if (text[value] == '"' || text[value] == '\'') {
      const char quote = text[value++];
      value_end = text.find(quote, value);
      if (value_end == std::string_view::npos) value_end = text.size();
    } else {
      value_end = value;
      while (value_end < text.size() && !ends_value(text[value_end])) ++value_end;
    }
    if (value_end == value || text.substr(value, value_end - value) == kRedacted) continue;
    out.append(text.substr(copied, value - copied));
    out.append(kRedacted);
    copied = value_end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::vector<std::string> usable_keys(std::vector<std::string> keys) {
  std::erase_if(keys, [](const std::string& key) { return trim(key).size() < 8; });
  return keys;
}

}  // namespace

std::string cut_line(std::string_view line, std::size_t max_bytes) {
  if (line.size() <= max_bytes) return std::string(line);
  // The note is at its longest with the whole line's length in it.
  auto note = [](std::size_t left_out) { return " … (" + std::to_string(left_out) + " more bytes not kept)"; };
  const std::size_t longest = note(line.size()).size();
  std::string_view kept = take_bytes(line, max_bytes > longest ? max_bytes - longest : 0);
  // Back to a white space, so that a key the cut went through is left out whole.
  std::size_t at = kept.size();
  const std::size_t floor = at > kCutWindow ? at - kCutWindow : 0;
  while (at > floor && !is_ascii_blank(kept[at - 1])) --at;
  kept = kept.substr(0, at);
  return std::string(kept) + note(line.size() - kept.size());
}

StderrJournal::StderrJournal(StderrLimits limits, std::function<void(std::vector<StderrEntry>&)> journal)
    : limits_(limits), journal_(std::move(journal)) {}

StderrJournal::~StderrJournal() { end(); }

void StderrJournal::queue_line(std::string line) {
  queued_bytes_ += line.size();
  queue_.push_back(StderrEntry{std::move(line), 0});
}

void StderrJournal::flush_span(bool all, std::size_t reserve) {
  // The newest of the last lines that find room, or every one at the stream's end.
  std::size_t keep = 0;
  if (all) {
    keep = last_.size();
  } else {
    std::size_t bytes = reserve;
    for (auto it = last_.rbegin(); it != last_.rend(); ++it) {
      if (queued_bytes_ + bytes + it->size() > queue_share(limits_)) break;
      bytes += it->size();
      ++keep;
    }
  }
  dropped_in_span_ += last_.size() - keep;
  if (dropped_in_span_ > 0) queue_.push_back(StderrEntry{{}, dropped_in_span_});
  dropped_in_span_ = 0;
  for (std::size_t i = last_.size() - keep; i < last_.size(); ++i) queue_line(std::move(last_[i]));
  last_.clear();
  last_bytes_ = 0;
}

void StderrJournal::close_span(std::chrono::steady_clock::time_point now, bool ending) {
  if (!span_open_ || (!ending && now < span_end_)) return;
  flush_span(ending, 0);
  span_open_ = false;
  seen_in_span_ = 0;
}

void StderrJournal::take(std::string line, bool first) {
  std::string shown = cut_line(line, kLatestLineBytes);
  // A line longer than the waiting bound could never wait whole: it is counted, unless the
  // application must act on it.
  const bool oversized = line.size() > limits_.queued_bytes && !first;
  if (!oversized && line.size() > limits_.line_bytes) line = cut_line(line, limits_.line_bytes);
  {
    std::lock_guard lock(mutex_);
    if (ending_) return;
    latest_.push_back(std::move(shown));
    if (latest_.size() > kLatestLines) latest_.pop_front();

    const auto now = std::chrono::steady_clock::now();
    close_span(now, false);
    if (!span_open_) {
      span_open_ = true;
      span_end_ = now + limits_.span;
    }
    // The span's first lines are its first ones written, stored or not.
    const bool among_first = first || seen_in_span_ < first_lines(limits_);
    ++seen_in_span_;
    const bool room = queue_.empty() || queued_bytes_ + line.size() <= queue_share(limits_);
    if (oversized || (among_first && !room) || (!among_first && limits_.last_lines == 0)) {
      ++dropped_in_span_;
    } else if (among_first) {
      // What was counted (or held as last lines) before it stands before it.
      if (dropped_in_span_ > 0 || !last_.empty()) flush_span(false, line.size());
      queue_line(std::move(line));
    } else {
      last_bytes_ += line.size();
      last_.push_back(std::move(line));
      while (last_.size() > limits_.last_lines || (last_bytes_ > last_share(limits_) && last_.size() > 1)) {
        last_bytes_ -= last_.front().size();
        last_.pop_front();
        ++dropped_in_span_;
      }
    }
    // Started with the first line: most agents write none.
    if (!worker_.joinable()) worker_ = std::thread(&StderrJournal::run, this);
  }
  changed_.notify_one();
}

void StderrJournal::end() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_one();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

std::vector<std::string> StderrJournal::latest() const {
  std::lock_guard lock(mutex_);
  return {latest_.begin(), latest_.end()};
}

void StderrJournal::run() {
  std::vector<StderrEntry> batch;
  std::unique_lock lock(mutex_);
  while (true) {
    const auto ready = [&] { return !queue_.empty() || ending_; };
    // A span with lines counted or held is told when it ends, even if nothing more comes.
    if (span_open_ && (dropped_in_span_ > 0 || !last_.empty())) {
      changed_.wait_until(lock, span_end_, ready);
    } else {
      changed_.wait(lock, ready);
    }
    close_span(std::chrono::steady_clock::now(), ending_);
    if (queue_.empty()) {
      if (ending_) return;
      continue;
    }
    // Whatever came while the last batch was journaled goes in one batch.
    batch.swap(queue_);
    queued_bytes_ = 0;
    lock.unlock();
    journal_(batch);
    batch.clear();
    lock.lock();
  }
}

StderrRedaction::StderrRedaction(std::vector<std::string> keys)
    : keys_(usable_keys(std::move(keys)), std::string(kRedacted)) {}

std::string StderrRedaction::line(std::string_view text) const {
  // The keys known first, whatever they look like; then what marks a secret in any text.
  return diagnostics::redact_text(mask_credential_values(redact_text(keys_.redact(text))));
}

}  // namespace orvex::codex
