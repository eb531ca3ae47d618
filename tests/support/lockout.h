// The tries of a local process to keep a loopback server from its own clients, shared by the
// tests of every server that only our clients use (the tool loopback server, the credential
// proxy, the optimizer runtime's proxy): clients without the token that hold connections, and
// requests for another Host or from a web page.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/raw_http.h"

namespace orvex::test {

/// How long a valid client may wait for its answer while others hold the server: far above
/// what it needs, and well below the 30 s that a stalled body may hold a connection, so a
/// server that lets those hold it out fails.
inline constexpr std::chrono::seconds kAnswerUnderSiege{15};

/// Opens `each` connections of each kind to 127.0.0.1:`port`, none with a token: a POST of
/// `post_target` whose body trickles (its first byte sent, 100,000 announced), a GET of
/// `get_target` answered and then kept alive in silence, and a GET head that never ends. `host`
/// is the Host the server expects ("127.0.0.1:{port}"). The connections stay open while the
/// returned list lives.
std::vector<std::unique_ptr<RawConnection>> hold_connections(std::uint16_t port, std::string_view host,
                                                             std::string_view post_target,
                                                             std::string_view get_target, int each = 120);

/// One request head's headers (each line ending in "\r\n") and the status the server answers.
struct HeadCase {
  std::string headers;
  int status;
};
/// The heads of a GET to a server on `port` that only our own clients use, with
/// `authorization` (a whole header line, "\r\n" included) or a wrong token: the first, with the
/// server's own Host, is served with `served`; every other (a foreign Host, the Host without its
/// port, localhost, none at all, any Origin, with or without the token) is refused with 403
/// before the token is looked at.
std::vector<HeadCase> own_host_cases(std::uint16_t port, const std::string& authorization, int served = 200);

}  // namespace orvex::test
