#include "optimizers/hosted_sft/slots.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/files.h"
#include "core/text.h"
#include "instance/instance.h"

namespace orvex::optimizers::hosted_sft {

namespace fs = std::filesystem;

namespace {

constexpr int kSlotProbeMs = 400;

std::optional<std::string> trimmed_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  std::string text(trim(value));
  if (text.empty()) return std::nullopt;
  return text;
}

void strip_prefix(std::string_view& text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

/// "a.b.c.d:port" or "[v6]:port" into a socket address; host names are refused.
sockaddr_storage parse_socket_address(std::string_view text, socklen_t& length) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) throw Error("invalid socket address syntax");
  const std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw Error("invalid socket address syntax");
  }
  const unsigned long port = std::strtoul(std::string(port_text).c_str(), nullptr, 10);
  if (port > 65535) throw Error("invalid socket address syntax");

  sockaddr_storage address{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1) {
      throw Error("invalid socket address syntax");
    }
    length = sizeof(sockaddr_in6);
    return address;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) throw Error("invalid socket address syntax");
  length = sizeof(sockaddr_in);
  return address;
}

/// 127.0.0.0/8, or exactly ::1 (an IPv4-mapped address does not count).
bool is_loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
  return std::memcmp(&v6->sin6_addr, &in6addr_loopback, sizeof(in6_addr)) == 0;
}

/// Opens and closes one TCP connection within the limit, sending nothing.
bool accepts_connection(const sockaddr_storage& address, socklen_t length) {
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, kSlotProbeMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 1) {
      int failure = 0;
      socklen_t size = sizeof(failure);
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

fs::path banking77_source() {
  const char* value = std::getenv("ORVEX_SFT_BANKING77_TRAIN_JSONL");
  if (value == nullptr || !is_valid_utf8(value)) {
    throw Error("Banking77 SFT requires ORVEX_SFT_BANKING77_TRAIN_JSONL")
        .caused_by(Error(value == nullptr ? "environment variable not found" : "environment variable was not valid unicode"));
  }
  const std::string path(trim(value));
  std::error_code ignored;
  if (path.empty() || !fs::is_regular_file(path, ignored)) throw Error("Banking77 SFT corpus is not a file: " + path);
  return path;
}

fs::path materialize_banking77_shard(const std::string& shard) {
  if (shard != "train_a" && shard != "train_b") {
    throw Error("unknown Banking77 dataset shard " + shard + "; allowed: train_a, train_b");
  }
  const fs::path source = banking77_source();
  std::string corpus;
  try {
    corpus = read_file(source);
  } catch (const Error& cause) {
    throw Error("read Banking77 SFT corpus").caused_by(cause);
  }
  if (!is_valid_utf8(corpus)) throw Error("read Banking77 SFT corpus").caused_by(Error("stream did not contain valid UTF-8"));

  std::vector<std::string_view> lines;
  std::string_view rest = corpus;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (lines.size() < 2) throw Error("Banking77 SFT corpus is too small to shard");
  const std::size_t half = lines.size() / 2;
  const auto first = shard == "train_a" ? lines.begin() : lines.begin() + static_cast<std::ptrdiff_t>(half);
  const auto last = shard == "train_a" ? lines.begin() + static_cast<std::ptrdiff_t>(half) : lines.end();
  std::string content;
  for (auto it = first; it != last; ++it) content.append(*it).push_back('\n');

  const fs::path folder = instance::data_root() / "optimizers" / "datasets" / "banking77";
  std::error_code failure;
  fs::create_directories(folder, failure);
  if (failure) throw Error("create Banking77 shard directory").caused_by(os_error(failure.value()));
  const fs::path target = folder / (shard + ".jsonl");
  try {
    write_file_atomic(target, content);
  } catch (const Error& cause) {
    throw Error("write Banking77 shard").caused_by(cause);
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

  sockaddr_storage socket_address{};
  socklen_t length = 0;
  try {
    socket_address = parse_socket_address(address, length);
  } catch (const Error& cause) {
    throw Error("Craftax local slot URL is not a loopback host:port: " + url).caused_by(cause);
  }
  if (!is_loopback(socket_address)) throw Error("Craftax local slot must be loopback; got " + url);
  if (!accepts_connection(socket_address, length)) {
    throw Error("Craftax local slot is not listening at " + url + "; start gold Craftax or set CRAFTAX_URL");
  }
  return url;
}

}  // namespace orvex::optimizers::hosted_sft
