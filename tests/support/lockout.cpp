#include "support/lockout.h"

namespace orvex::test {

std::vector<std::unique_ptr<RawConnection>> hold_connections(std::uint16_t port, std::string_view host,
                                                             std::string_view post_target,
                                                             std::string_view get_target, int each) {
  const std::string host_line = "Host: " + std::string(host) + "\r\n";
  const std::string kinds[] = {
      "POST " + std::string(post_target) + " HTTP/1.1\r\n" + host_line +
          "Content-Length: 100000\r\nContent-Type: application/json\r\n\r\n\"",
      "GET " + std::string(get_target) + " HTTP/1.1\r\n" + host_line + "\r\n",
      "GET " + std::string(get_target) + " HTTP/1.1\r\n" + host_line + "X-Pad: ",
  };
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int index = 0; index < each; ++index) {
    for (const std::string& bytes : kinds) {
      held.push_back(std::make_unique<RawConnection>(port));
      held.back()->send(bytes);
    }
  }
  return held;
}

std::vector<HeadCase> own_host_cases(std::uint16_t port, const std::string& authorization, int served) {
  const std::string own = "127.0.0.1:" + std::to_string(port);
  return {
      {"Host: " + own + "\r\n" + authorization, served},
      {"Host: evil.example\r\n" + authorization, 403},
      {"Host: evil.example:" + std::to_string(port) + "\r\n" + authorization, 403},
      {"Host: 127.0.0.1\r\n" + authorization, 403},
      {"Host: localhost:" + std::to_string(port) + "\r\n" + authorization, 403},
      {authorization, 403},  // no Host at all
      {"Host: " + own + "\r\nOrigin: http://evil.example\r\n" + authorization, 403},
      {"Host: " + own + "\r\nOrigin: null\r\n" + authorization, 403},
      // Refused before the token is looked at.
      {"Host: evil.example\r\nAuthorization: Bearer wrong\r\n", 403},
      {"Host: " + own + "\r\nOrigin: http://evil.example\r\n", 403},
  };
}

}  // namespace orvex::test
