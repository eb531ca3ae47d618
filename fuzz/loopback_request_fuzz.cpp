// The loopback server's request reader: what a client sends on one connection, read request by
// request, with the bodies the service asks for. Checked:
// - the same requests, bodies, replies and ending whatever packets the bytes arrive in;
// - the reply stream is well formed: one reply per request in order (after a "100 Continue"
//   where the client asked for one; a request whose body breaks off gets none), nothing after a
//   reply that closes, and a refusal is the last reply, closes, and carries a 4xx or 5xx status
//   with a JSON {"error"} body;
// - every header read has a token name and a trimmed value without control bytes;
// - the requests written out again plainly (one Content-Length body each) read back the same.
// Input: one byte that chooses how much of each body the service reads and seeds the packet
// sizes, then the client's bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "ipc/loopback_server.h"

namespace {

using namespace orvex;
using namespace orvex::ipc;

enum class BodyUse { whole, none, some };

struct Received {
  std::string method;
  std::string target;
  int minor_version = 1;
  HttpHeaders headers;  // without the framing headers
  std::string body;
  bool body_complete = false;
  bool body_failed = false;  // its framing broke: the connection ends without a reply
  bool operator==(const Received&) const = default;
};

struct Outcome {
  std::vector<Received> requests;
  std::string replies;
  bool failed = false;
  bool operator==(const Outcome&) const = default;
};

bool is_framing(const HttpHeader& header) {
  return equals_ignore_ascii_case(header.name, "content-length") ||
         equals_ignore_ascii_case(header.name, "transfer-encoding");
}

// Serves `bytes`, sent in packets whose sizes come from `next_size`, on one connection.
template <class NextSize>
Outcome serve(std::string_view bytes, BodyUse use, NextSize next_size) {
  int ends[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
  std::thread writer([&, fd = ends[1]] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      std::size_t n = std::min(rest.size(), next_size());
      if (::send(fd, rest.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
      rest.remove_prefix(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  Outcome out;
  std::thread reader([&, fd = ends[1]] {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      out.replies.append(buffer.data(), static_cast<std::size_t>(n));
    }
  });

  RequestService service = [&](HttpRequest& request) {
    Received& got = out.requests.emplace_back();
    got.method = request.method;
    got.target = request.target;
    got.minor_version = request.minor_version;
    for (const HttpHeader& header : request.headers) {
      if (!is_framing(header)) got.headers.push_back(header);
    }
    std::size_t wanted = use == BodyUse::whole ? std::string::npos : use == BodyUse::some ? 10 : 0;
    try {
      while (got.body.size() < wanted) {
        if (!request.body->read(got.body, std::min<std::size_t>(wanted - got.body.size(), 4096))) {
          got.body_complete = true;
          break;
        }
      }
    } catch (...) {
      got.body_failed = true;
      throw;
    }
    HttpReply reply;
    reply.body = "request " + std::to_string(out.requests.size());
    return reply;
  };
  ServerOptions options;
  options.head_timeout = options.idle_timeout = options.io_timeout = std::chrono::seconds(5);
  out.failed = serve_socket(ends[0], service, options).has_value();
  ::shutdown(ends[0], SHUT_RDWR);
  writer.join();
  reader.join();
  ::close(ends[0]);
  ::close(ends[1]);
  return out;
}

struct Reply {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// Splits the reply stream; HEAD requests (by position) get no body. Stops the run when the
// stream is not a sequence of whole replies.
std::vector<Reply> split_replies(std::string_view stream, const std::vector<Received>& requests) {
  std::vector<Reply> out;
  std::size_t final_replies = 0;
  while (!stream.empty()) {
    std::size_t end = stream.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos, "a reply head without its end");
    std::string_view head = stream.substr(0, end);
    stream.remove_prefix(end + 4);
    FUZZ_CHECK(head.starts_with("HTTP/1.1 ") && head.size() >= 12, "status line: " + std::string(head));
    Reply reply;
    std::from_chars(head.data() + 9, head.data() + 12, reply.status);
    std::size_t line_end = head.find("\r\n");
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      std::size_t colon = line.find(": ");
      FUZZ_CHECK(colon != std::string_view::npos, "reply header: " + std::string(line));
      reply.headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 2))});
    }
    if (reply.status == 100) continue;
    bool head_request = final_replies < requests.size() && requests[final_replies].method == "HEAD";
    ++final_replies;
    const std::string* length = find_header(reply.headers, "content-length");
    FUZZ_CHECK(length, "a reply without content-length");
    std::size_t size = 0;
    std::from_chars(length->data(), length->data() + length->size(), size);
    if (!head_request) {
      FUZZ_CHECK(stream.size() >= size, "a reply body cut short");
      reply.body = std::string(stream.substr(0, size));
      stream.remove_prefix(size);
    }
    out.push_back(std::move(reply));
  }
  return out;
}

void check_replies(const Outcome& outcome) {
  std::vector<Reply> replies = split_replies(outcome.replies, outcome.requests);
  std::size_t answered = 0;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const Reply& reply = replies[i];
    bool closes = reply.headers.end() != std::find_if(reply.headers.begin(), reply.headers.end(), [](const HttpHeader& h) {
                    return h.name == "connection" && h.value == "close";
                  });
    FUZZ_CHECK(!closes || i + 1 == replies.size(), "a reply after one that closed the connection");
    if (reply.status == 200) {
      ++answered;
      bool head_request = outcome.requests[answered - 1].method == "HEAD";
      FUZZ_CHECK(head_request || reply.body == "request " + std::to_string(answered),
                 "reply " + std::to_string(answered) + " answers " + reply.body);
      continue;
    }
    const bool body_broke = !outcome.requests.empty() && outcome.requests.back().body_failed;
    FUZZ_CHECK(i + 1 == replies.size() && closes && (outcome.failed || body_broke),
               "a refusal that is not the final reply, or without a cause");
    FUZZ_CHECK(reply.status >= 400 && reply.status <= 599, "refused with " + std::to_string(reply.status));
    // The refusal of a HEAD request has its head only.
    if (answered < outcome.requests.size() && outcome.requests[answered].method == "HEAD") continue;
    std::optional<nlohmann::json> body = json::try_parse_value(reply.body);
    FUZZ_CHECK(body && body->is_object() && body->contains("error") && (*body)["error"].is_string(),
               "refusal body: " + reply.body);
  }
  std::size_t expected = outcome.requests.size();
  // A request whose body broke gets no reply of its own, or a refusal.
  if (expected > 0 && outcome.requests.back().body_failed) --expected;
  for (std::size_t i = 0; i < expected; ++i) {
    FUZZ_CHECK(!outcome.requests[i].body_failed, "a request read after a broken body");
  }
  FUZZ_CHECK(answered == expected, std::to_string(expected) + " requests to answer, " + std::to_string(answered) + " replies");
}

void check_headers(const Outcome& outcome) {
  for (const Received& request : outcome.requests) {
    for (const HttpHeader& header : request.headers) {
      FUZZ_CHECK(!header.name.empty() && header.name.find_first_of(" \t\r\n:") == std::string::npos,
                 "header name " + header.name);
      const std::string& value = header.value;
      FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' &&
                                   value.back() != '\t'),
                 "untrimmed header value " + value);
      for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte == '\t' || (byte >= 32 && byte != 127), "control byte in header value " + value);
      }
    }
  }
}

// The requests written out again with plain Content-Length bodies; nullopt when one of them was
// not read whole.
std::optional<std::string> write_plainly(const std::vector<Received>& requests) {
  std::string out;
  for (const Received& request : requests) {
    if (!request.body_complete) return std::nullopt;
    out += request.method + " " + request.target + " HTTP/1." + std::to_string(request.minor_version) + "\r\n";
    for (const HttpHeader& header : request.headers) out += header.name + ": " + header.value + "\r\n";
    if (!request.body.empty()) out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    out += "\r\n" + request.body;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Parts parts(data, size);
  std::uint8_t choice = parts.byte();
  BodyUse use = static_cast<BodyUse>(choice % 3);
  unsigned state = choice | 1u;
  std::string_view bytes = parts.rest();

  // One packet must not outgrow the server's read buffer, which would cut it.
  auto large = [] { return std::size_t{8192}; };
  Outcome whole = serve(bytes, use, large);
  Outcome packets = serve(bytes, use, [&] {
    state = state * 1103515245u + 12345u;
    return std::size_t{1} + (state >> 16) % 23;
  });
  FUZZ_CHECK(packets == whole, std::to_string(packets.requests.size()) + " requests in packets, " +
                                   std::to_string(whole.requests.size()) + " whole; replies equal: " +
                                   std::to_string(packets.replies == whole.replies));
  check_replies(whole);
  check_headers(whole);

  if (use == BodyUse::whole) {
    if (std::optional<std::string> plain = write_plainly(whole.requests)) {
      Outcome again = serve(*plain, use, large);
      FUZZ_CHECK(!again.failed && again.requests == whole.requests,
                 "written out plainly, " + std::to_string(again.requests.size()) + " requests read back of " +
                     std::to_string(whole.requests.size()) + (again.failed ? ", failed" : ""));
    }
  }
  return 0;
}
