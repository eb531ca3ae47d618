// A raw HTTP/1.1 client over one TCP connection to 127.0.0.1, for tests that must send exactly
// the bytes they mean (malformed heads, slow clients, pipelined requests) and read the replies
// as the server wrote them. Replies are read by their content length or their chunks.
//
// One object per connection, used from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::test {

struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;                                          // chunks already joined
  bool chunked = false;

  /// The first header of that name (lower case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

class RawConnection {
 public:
  /// Connects to 127.0.0.1:`port`. Throws std::runtime_error when it cannot.
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  /// Sends all of `bytes`; false when the server has closed the connection.
  bool send(std::string_view bytes);
  /// Reads one whole reply (1xx replies included). Throws std::runtime_error when the
  /// connection ends or `limit` passes first.
  RawReply read_reply(std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Reads until the bytes received and not yet read as a reply contain `text`; false when
  /// `limit` passes or the connection ends first.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit);
  /// Waits until the server closes the connection; true when it did within `limit`. Any bytes
  /// still arriving are dropped.
  bool wait_closed(std::chrono::milliseconds limit);

 private:
  // Reads until `buffer_` holds at least `count` bytes.
  void need(std::size_t count, std::chrono::steady_clock::time_point deadline);
  std::string read_line(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

/// One request over a fresh connection: sends `bytes` and reads one reply.
RawReply raw_exchange(std::uint16_t port, std::string_view bytes);

}  // namespace orvex::test
