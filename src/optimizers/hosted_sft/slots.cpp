/*
 * Turns environment variables into what a Tinker recipe start needs: a Banking77 shard on disk, a
 * container URL and a Craftax address that answers. Each call reads the environment afresh and
 * keeps nothing for the next. The shard writer goes through the corpus path check first, so a bad
 * variable fails before a folder is created. File failures are wrapped: the outer text names the
 * step, the cause the detail.
 */
#include "optimizers/hosted_sft/slots.h"

#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/files.h"
#include "core/socket_address.h"
#include "core/text.h"
#include "instance/environment.h"
#include "instance/instance.h"

namespace orvex::optimizers::hosted_sft {

namespace fs = std::filesystem;

namespace {

// The corpus is the user's file, read whole and split in memory: a Banking77 training set takes a
// few MiB.
constexpr std::uint64_t kMaxCorpusBytes = 256 << 20;

/// A variable's value when set, valid Unicode and not blank, trimmed.
std::optional<std::string> trimmed_variable(const char* name) {
  const std::optional<std::string> value = instance::env_text(name);
  // Blank counts as unset, so the callers' value_or default applies to both.
  if (!value || is_blank(*value)) return std::nullopt;
  return std::string(trim(*value));
}

// The prefix must not be empty: every text starts with an empty one, and the loop would not end.
void strip_prefix(std::string_view& text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

}  // namespace

fs::path banking77_source() {
  // The raw value is read here so that the cause can tell an unset variable from one that is not
  // valid Unicode. A blank value passes this test and fails below as an empty path.
  const std::optional<std::string> value = instance::env_raw("ORVEX_SFT_BANKING77_TRAIN_JSONL");
  if (!value || !is_valid_utf8(*value)) {
    throw Error("Banking77 SFT requires ORVEX_SFT_BANKING77_TRAIN_JSONL")
        .caused_by(Error(!value ? "environment variable not found" : "environment variable was not valid unicode"));
  }
  const std::string path(trim(*value));
  std::error_code code;
  if (path.empty() || !fs::is_regular_file(path, code)) throw Error("Banking77 SFT corpus is not a file: " + path);
  return path;
}

fs::path materialize_banking77_shard(std::string_view shard) {
  if (shard != "train_a" && shard != "train_b") {
    throw Error("unknown Banking77 dataset shard " + std::string(shard) + "; allowed: train_a, train_b");
  }
  const fs::path source = banking77_source();
  std::string corpus;
  try {
    corpus = read_outside_file(source, kMaxCorpusBytes);
  } catch (const Error& failure) {
    throw Error("read Banking77 SFT corpus").caused_by(failure);
  }
  if (!is_valid_utf8(corpus)) {
    throw Error("read Banking77 SFT corpus").caused_by(Error("stream did not contain valid UTF-8"));
  }

  // The lines are views into corpus, which must stay alive and unchanged until content is built.
  std::vector<std::string_view> lines;
  std::string_view rest = corpus;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    // A last line without a newline has no end to step over: npos + 1 is 0, which would give the
    // same text again without end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (lines.size() < 2) throw Error("Banking77 SFT corpus is too small to shard");
  const std::size_t half = lines.size() / 2;
  const std::size_t first = shard == "train_a" ? 0 : half;
  const std::size_t last = shard == "train_a" ? half : lines.size();
  std::string content;
  for (std::size_t i = first; i < last; ++i) {
    content.append(lines[i]);
    content.push_back('\n');
  }

  const fs::path folder = instance::data_root() / "optimizers" / "datasets" / "banking77";
  std::error_code code;
  fs::create_directories(folder, code);
  if (code) throw Error("create Banking77 shard directory").caused_by(os_error(code.value()));
  // The name holds the shard but no run id, so starts with the same shard share one file.
  const fs::path target = folder / (std::string(shard) + ".jsonl");
  try {
    write_file_atomic(target, content);
  } catch (const Error& failure) {
    throw Error("write Banking77 shard").caused_by(failure);
  }
  return target;
}

std::string banking77_slot_url() {
  return trimmed_variable("ORVEX_CONTAINERS_BANKING77_URL").value_or("http://127.0.0.1:8110");
}

std::string local_craftax_slot_url() {
  const std::string url = trimmed_variable("CRAFTAX_URL").value_or("http://127.0.0.1:8098");
  std::string_view address = url;
  strip_prefix(address, "http://");
  strip_prefix(address, "https://");
  while (address.ends_with('/')) address.remove_suffix(1);

  SocketAddress socket;
  try {
    socket = parse_socket_address(address);
  } catch (const Error& cause) {
    throw Error("Craftax local slot URL is not a loopback host:port: " + url).caused_by(cause);
  }
  if (!socket.is_loopback()) throw Error("Craftax local slot must be loopback; got " + url);
  if (!tcp_connects(socket, std::chrono::milliseconds(400))) {
    throw Error("Craftax local slot is not listening at " + url + "; start gold Craftax or set CRAFTAX_URL");
  }
  return url;
}

}  // namespace orvex::optimizers::hosted_sft
