/*
 * Draws Mermaid source as checked SVG, in this process or in a child running the same executable.
 * render_isolated validates the source and chooses: render_svg under a turn, or
 * render_isolated_with, which exchanges source, drawing and error report with the child through
 * files in a private work folder. Both ways take their turn from the one process-wide RenderTurns,
 * the state shared between threads, which limits how many draw at once. A child is polled against
 * its work limits, and its output is validated again before it is returned.
 */
#include "visuals/mermaid_render.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/cancellation.h"
#include "core/error.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "diagram/render.h"
#include "visuals/render_child.h"
#include "visuals/svg_check.h"

namespace orvex::visuals::mermaid {
namespace {

namespace fs = std::filesystem;

bool in_process_requested() {
  const char* value = std::getenv(kInProcessVariable);
  if (value == nullptr) return false;
  std::string_view text(value);
  return text == "1" || equals_ignore_ascii_case(text, "true");
}

Error system_error(const std::string& what) {
  return Error(what + ": " + std::error_code(errno, std::generic_category()).message());
}

// A fresh folder of mode 0700 under the temporary directory, named after this process and the
// time, with a random suffix so that no other user can have made it first.
fs::path make_work_folder() {
  // A clock that cannot be expressed in nanoseconds, or a negative one, becomes 0; uniqueness
  // rests on the mkdtemp suffix, not on the time.
  std::int64_t nanos = time::now().to_nanos().value_or(0);
  if (nanos < 0) nanos = 0;
  std::string name = "orvex-mermaid-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + "-XXXXXX";
  std::string pattern = (temp_directory() / name).string();
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy,
  // and the pattern must end with those six characters.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw system_error("create mermaid work folder " + pattern);
  return fs::path(buffer.data());
}

void write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes an existing file an error instead of overwriting it, and O_CLOEXEC keeps the
  // descriptor out of children that other threads may be starting.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw system_error("write " + path.string());
  write_all(fd.get(), bytes);
}

// The folder and what it holds go; a failure to remove is ignored.
struct WorkFolder {
  fs::path path;
  ~WorkFolder() {
    // The error_code overload is needed because an exception leaving a destructor would end the
    // process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(ec.message()).context("current_exe for mermaid child");
  return exe;
}

// The turns of the renders: a ticket each, in the order they come; a ticket may draw while
// fewer than the limit of the tickets before it are unfinished.
class RenderTurns {
 public:
  RenderTurns() : limit_(compute_limit()) {}

  std::size_t limit() const { return limit_; }

  RenderQueue queue() {
    std::lock_guard lock(mutex_);
    // With a limit of 4, 10 issued and 3 finished, 7 are unfinished: 4 running and 3 waiting.
    const std::uint64_t unfinished = issued_ - finished_;
    const std::uint64_t running = std::min<std::uint64_t>(unfinished, limit_);
    return RenderQueue{static_cast<std::size_t>(running), static_cast<std::size_t>(unfinished - running)};
  }

  // Holds one turn from the time it comes until it goes out of scope.
  class Turn {
   public:
    explicit Turn(RenderTurns& turns) : turns_(turns) {
      std::unique_lock lock(turns_.mutex_);
      const std::uint64_t ticket = turns_.issued_++;
      // Tickets start at 0. With a limit of 2, tickets 0 and 1 pass at once and ticket 2 waits for
      // 2 < finished_ + 2, that is, until either of them finishes.
      turns_.changed_.wait(lock, [&] { return ticket < turns_.finished_ + turns_.limit_; });
    }
    ~Turn() {
      {
        std::lock_guard lock(turns_.mutex_);
        ++turns_.finished_;
      }
      // All waiters must wake: the condition has become true for one particular ticket, and
      // notify_one could wake another, which would sleep again and leave the turn unused.
      turns_.changed_.notify_all();
    }
    // A copy would count the same turn as finished twice and let too many renders run.
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    RenderTurns& turns_;
  };

 private:
  static std::size_t compute_limit() {
    if (const char* value = std::getenv(kChildCountVariable)) {
      const std::string_view text(value);
      std::size_t count = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
      // The whole text must be a number from 1 to 1024; "8x", "0" or an overflowing value falls
      // through to the processor count.
      if (ec == std::errc() && end == text.data() + text.size() && count >= 1 && count <= 1024) return count;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the processors this process may run on, which can be fewer than
    // those online; the online count is the fallback.
    const long processors =
        ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : ::sysconf(_SC_NPROCESSORS_ONLN);
    // Half the processors, at least one: 8 gives 4, and 1 gives 0, raised to 1. A sysconf failure
    // of -1 also ends as 1.
    return static_cast<std::size_t>(std::max(1L, processors / 2));
  }

  // Constant after construction, so limit() reads it without the mutex; the two counters below
  // need it.
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t issued_ = 0;
  std::uint64_t finished_ = 0;
};

// Built on first use, with thread-safe initialisation; later changes to the environment variable
// have no effect.
RenderTurns& render_turns() {
  static RenderTurns turns;
  return turns;
}

}  // namespace

std::size_t render_child_limit() { return render_turns().limit(); }

RenderQueue render_queue() { return render_turns().queue(); }

diagram::MermaidTheme diagram_theme(bool dark) {
  if (dark) {
    return diagram::MermaidTheme{"#101828", "#1d2939", "#8098f9", "#f9fafb", "#98a2b3", "#1d2939", "#475467"};
  }
  return diagram::MermaidTheme{"#ffffff", "#f8f9fc", "#6172f3", "#182230", "#667085", "#f9fafb", "#d0d5dd"};
}

RenderedDiagram render_svg(std::string_view source, bool dark) {
  RenderedDiagram out;
  out.kind = validate_source(source);
  const diagram::MermaidTheme theme = diagram_theme(dark);
  try {
    out.svg = diagram::render_mermaid_to_svg(source, &theme);
  } catch (const std::bad_alloc&) {
    throw Error(std::string(kOutOfMemoryRefusal));
  } catch (...) {
    throw Error("Vurl Mermaid renderer: " + to_error(std::current_exception()).chain());
  }
  validate_svg(out.svg);
  SvgSize size = svg_dimensions(out.svg);
  if (out.svg.size() > kMaxSvgBytes) throw Error(std::string(kSvgBytesRefusal));
  if (size.width > kMaxSvgAxis || size.height > kMaxSvgAxis) throw Error(std::string(kSvgAxisRefusal));
  // Widened before multiplying so that the product is formed in 64 bits. Both axes can be within
  // their limit while the area is not.
  if (static_cast<std::uint64_t>(size.width) * size.height > kMaxSvgArea) throw Error(std::string(kSvgAreaRefusal));
  out.width_px = size.width;
  out.height_px = size.height;
  return out;
}

RenderedDiagram render_isolated(std::string_view source, bool dark, const WorkLimit& limits) {
  // Bad source is refused here before it costs a turn or a process. render_isolated_with checks
  // again because it can be called directly.
  validate_source(source);
  if (in_process_requested()) {
    // Drawing in this process takes a turn as well, so both ways share one limit; the work limits
    // are not applied on this path.
    RenderTurns::Turn turn(render_turns());
    return render_svg(source, dark);
  }
  return render_isolated_with(running_executable(), source, dark, limits);
}

// Relies on the time-out message in render_isolated_with beginning with this prefix; context put
// in front of it would hide the cause.
bool is_time_limit_failure(std::string_view message) { return message.starts_with(kTimedOutPrefix); }

// Compares whole messages, so the refusals thrown by render_svg must reach the caller word for
// word.
bool is_size_refusal(std::string_view message) {
  return message == kSvgBytesRefusal || message == kSvgAxisRefusal || message == kSvgAreaRefusal;
}

namespace {

// The refusal the child reported on its standard error: the rest of its first line that begins
// with the failure prefix. Only the first few kilobytes are read, and what comes back is one line
// of well-formed text without control characters, at most kMaxChildMessageChars characters.
std::optional<std::string> refusal_of_child(const fs::path& report) {
  UniqueFd fd(::open(report.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text(4096, '\0');
  std::size_t got = 0;
  // One read may return less than asked, so it repeats until the buffer is full or the file ends.
  // An interrupted read is retried; another error ends the loop and keeps what was read.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  std::string_view lines(text);
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    // With no line feed left, end is npos and substr takes the rest, so an unfinished last line is
    // examined too.
    std::string_view line = lines.substr(0, end);
    if (line.starts_with(kChildFailurePrefix)) {
      line.remove_prefix(kChildFailurePrefix.size());
      // The 4096-byte cut can fall inside a character, so the text is repaired before its
      // characters are counted.
      std::string message = utf8_lossy(line);
      for (char& c : message) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
      }
      std::string_view kept = trim(message);
      // A prefix with nothing after it counts as no refusal, and the caller then reports the exit
      // code.
      if (kept.empty()) return std::nullopt;
      if (scalar_count(kept) <= kMaxChildMessageChars) return std::string(kept);
      // Keeps one character less than the limit to leave room for the ellipsis.
      return std::string(take_scalars(kept, kMaxChildMessageChars - 1)) + "\u2026";
    }
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

RenderedDiagram render_isolated_with(const fs::path& executable, std::string_view source, bool dark,
                                     const WorkLimit& limits) {
  validate_source(source);
  WorkFolder folder{make_work_folder()};
  const fs::path input = folder.path / "source.mmd";
  const fs::path output = folder.path / "diagram.svg";
  const fs::path report = folder.path / "child.err";
  write_new_file(input, source);

  // The polling block ends with at least one of these set: a failure, or the status of a child
  // that exited. That is why status can be dereferenced below once failure has been ruled out.
  std::optional<Error> failure;
  std::optional<ExitStatus> status;
  {
    // Declared before the child so that it is destroyed after it: the next render starts only when
    // this child object is gone. The turn ends with the block, before the drawing is read and
    // validated.
    RenderTurns::Turn turn(render_turns());
    SpawnOptions options;
    options.std_in = Stdio::null();
    // The child's messages go to a file (a pipe nobody reads could stall it): its refusal is read
    // back from it.
    options.std_out = Stdio::null();
    options.std_err = Stdio::write_to(report);
    options.kill_on_drop = true;
    std::optional<Child> child;
    try {
      child.emplace(spawn({executable.string(), std::string(kHiddenModeArgument), "--input", input.string(),
                           "--output", output.string(), "--format", "svg", "--theme", dark ? "dark" : "light",
                           "--size", "pane"},
                          options));
    } catch (...) {
      failure = to_error(std::current_exception()).context("spawn mermaid child");
    }
    // The bound is the child's own work: a busy machine stretches an honest drawing on the
    // clock, so only the backstop is wall-clock time, and it is far above the CPU budget.
    std::optional<WorkWatch> watch;
    // Created after the spawn, so time spent waiting for a turn does not count against the limits.
    if (child) watch.emplace(child->pid(), limits);
    while (child) {
      try {
        status = child->try_wait();
      } catch (...) {
        child->kill();
        failure = to_error(std::current_exception());
        break;
      }
      // Looked at before the limits, so a child that finished during the last sleep is not
      // reported as overrunning.
      if (status) break;
      if (const Overrun overrun = watch->check(); overrun != Overrun::none) {
        try {
          child->kill();
          // Waiting after the kill collects the child's exit so that no zombie remains; errors
          // here are dropped so that the overrun is still what gets reported.
          child->wait();
        } catch (...) {
        }
        std::string message = std::string(kTimedOutPrefix) + std::to_string(watch->bound(overrun).count()) + "ms";
        message += overrun == Overrun::wall ? std::string_view(" of wall-clock time") : kSplitAdvice;
        failure = Error::typed(TimedOut{.cpu = overrun == Overrun::cpu}, message);
        break;
      }
      std::this_thread::sleep_for(kChildPollPeriod);
    }
  }
  std::string svg;
  // A read failure leaves svg empty and is reported last, because a recorded failure or a bad exit
  // explains more.
  try {
    svg = read_file_if_exists(output).value_or("");
  } catch (const Error&) {
  }

  if (failure) throw *failure;
  if (!status->success()) {
    if (std::optional<std::string> refusal = refusal_of_child(report)) throw Error(std::move(*refusal));
    // -1 stands for a child that ended without an exit code.
    throw Error("mermaid child exited " + std::to_string(status->code().value_or(-1)));
  }
  if (svg.empty()) throw Error("mermaid child wrote no svg");
  validate_svg(svg);
  RenderedDiagram out;
  // The kind is worked out from the source, since the child hands back just the drawing.
  out.kind = detect_kind(source);
  SvgSize size = svg_dimensions(svg);
  out.width_px = size.width;
  out.height_px = size.height;
  out.svg = std::move(svg);
  return out;
}

}  // namespace orvex::visuals::mermaid
