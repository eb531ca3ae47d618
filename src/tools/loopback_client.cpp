/*
 * Carries one HTTP exchange over a non-blocking socket: exchange refuses an address that is not
 * loopback, then connects, writes head and body, and reads until the server closes. Waiting goes
 * through await, which turns a passed limit into an Error naming the step. The request builders
 * run before the exchange and the two reply readers after it, on the finished text.
 */
#include "tools/loopback_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"

namespace orvex::tools {

std::string request_head(std::string_view method, std::string_view target, std::string_view host,
                         std::string_view token, std::size_t content_length) {
  std::string head;
  // The fixed text and the longest possible length number together stay below 160 bytes, so the
  // head is built without growing the string.
  head.reserve(160 + method.size() + target.size() + host.size() + token.size());
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(host).append("\r\n");
  head.append("Authorization: Bearer ").append(token).append("\r\n");
  head.append("Content-Type: application/json\r\n");
  head.append("Content-Length: ").append(std::to_string(content_length)).append("\r\n");
  // The empty line ends the head. Asking the server to close matters because receive_all takes the
  // end of the stream as the end of the reply.
  head.append("Connection: close\r\n\r\n");
  return head;
}

std::string body_bytes(const std::optional<nlohmann::json>& body) {
  return body ? json::dump_compact(*body) : std::string();
}

namespace {

[[noreturn]] void fail_system(int error) { throw Error(errno_text(error)); }

[[noreturn]] void fail_timeout(std::string_view step, std::chrono::milliseconds limit) {
  throw Error(std::string(step) + " timed out after " + std::to_string(limit.count()) + " ms");
}

int poll_ms(std::chrono::milliseconds limit) {
  // poll takes an int, so the wider count is capped before the cast; an hour, 3,600,000 ms, passes
  // unchanged.
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(limit.count(), 2'000'000'000));
}

// Waits until `fd` is ready for `events` or `limit` passes (then fails naming `step`).
void await(int fd, short events, std::chrono::milliseconds limit, std::string_view step) {
  // A fixed deadline keeps signals from stretching the wait: with a 75,000 ms limit and an
  // interruption after 20,000, the next poll gets about 55,000.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end; zero checks once and returns.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, poll_ms(left));
    // Errors and hang-ups count as ready too; the caller's next system call reports them.
    if (ready > 0) return;
    if (ready == 0) fail_timeout(step, limit);
    if (errno != EINTR) fail_system(errno);
  }
}

UniqueFd connect_to(const SocketAddress& address, std::chrono::milliseconds limit) {
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) fail_system(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) fail_system(errno);
    await(fd.get(), POLLOUT, limit, "connect");
    int error = 0;
    socklen_t length = sizeof error;
    // Writability says that the attempt has ended, not that it succeeded; the outcome is in
    // SO_ERROR.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) fail_system(errno);
    if (error != 0) fail_system(error);
  }
  return fd;
}

// The limit applies to each wait for buffer space, not to the whole transfer. An empty body sends
// nothing.
void send_all(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE,
    // which by default ends the process.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      await(fd, POLLOUT, limit, "write");
    } else if (errno != EINTR) {
      fail_system(errno);
    }
  }
}

std::string receive_all(int fd, std::chrono::milliseconds limit, std::size_t max_bytes) {
  std::string reply;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      // Compares with the room left, which the inner min keeps from wrapping below zero. With a
      // limit of 100 and 90 bytes held, a chunk of 10 is taken and one of 11 throws.
      if (static_cast<std::size_t>(got) > max_bytes - std::min(max_bytes, reply.size())) {
        throw Error("reply is larger than " + std::to_string(max_bytes) + " bytes");
      }
      reply.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return reply;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      await(fd, POLLIN, limit, "read");
    } else if (errno != EINTR) {
      fail_system(errno);
    }
  }
}

}  // namespace

std::string exchange(const SocketAddress& address, std::string_view head, std::string_view body,
                     const ExchangeLimits& limits, ExchangeStep* step) {
  ExchangeStep ignored;
  ExchangeStep& at = step ? *step : ignored;
  at = ExchangeStep::connect;
  if (!address.loopback) {
    throw Error("refusing to send a request to " + address.text + ": not a loopback address");
  }
  UniqueFd fd = connect_to(address, limits.connect);
  at = ExchangeStep::write;
  send_all(fd.get(), head, limits.io);
  send_all(fd.get(), body, limits.io);
  at = ExchangeStep::read;
  std::string reply = receive_all(fd.get(), limits.io, limits.max_reply_bytes);
  // Checked on the whole reply, since one character's bytes may be split between two reads.
  if (!is_valid_utf8(reply)) throw Error("stream did not contain valid UTF-8");
  return reply;
}

std::optional<std::uint16_t> reply_status(std::string_view reply) {
  std::string_view line = reply.substr(0, reply.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> fields = split_white_space(line);
  if (fields.size() < 2) return std::nullopt;
  std::string_view digits = fields[1];
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint16_t status = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  // Refuses trailing characters ("200x") and numbers above 65535. The sign was removed earlier
  // because from_chars does not accept "+".
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return status;
}

std::optional<std::string_view> reply_body(std::string_view reply) {
  constexpr std::string_view kBlankLine = "\r\n\r\n";
  std::size_t start = reply.find(kBlankLine);
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = reply.substr(start + kBlankLine.size());
  return rest.substr(0, rest.find(kBlankLine));
}

}  // namespace orvex::tools
