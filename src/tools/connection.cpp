/*
 * Turns the connection file into an address a tool server can connect to. The path comes from the
 * environment or the data root, its text is read and checked as UTF-8, parse_connection takes the
 * url and token out of it, and url_socket_address cuts the url down to the numeric form that
 * parse_socket_address accepts. Nothing is kept between calls except the constant record spec.
 */
#include "tools/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/error.h"
#include "core/files.h"
#include "core/json_reader.h"
#include "core/process.h"
#include "core/text.h"
#include "instance/environment.h"
#include "instance/instance.h"

namespace orvex::tools {

std::filesystem::path locate_connection_file(std::initializer_list<const char*> variables) {
  // Naming the vector type selects the other overload; passing the list on as it is would call
  // this one again without end.
  return locate_connection_file(std::vector<const char*>(variables));
}

std::filesystem::path locate_connection_file(const std::vector<const char*>& variables) {
  for (const char* variable : variables) {
    if (std::optional<std::string> value = instance::env_text(variable)) return std::filesystem::path(*value);
  }
  return instance::data_root() / kConnectionFileName;
}

std::string read_connection_text(const std::filesystem::path& file) {
  // {url, token, path}: a few hundred bytes, at a path the environment may name.
  std::string text;
  try {
    text = read_outside_file(file, 64 << 10);
  } catch (const Error& failure) {
    // The tool servers report the bare reason; the caller names the file.
    if (const OutsideReadFailure* why = failure.find<OutsideReadFailure>()) throw Error(why->reason);
    // An Error that carries no OutsideReadFailure has no bare reason to take out, so it goes on
    // unchanged.
    throw;
  }
  if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

Connection parse_connection(std::string_view text) {
  static const json::RecordSpec<Connection> spec =
      json::RecordSpec<Connection>("Connection").field("url", &Connection::url).field("token", &Connection::token);
  return spec.read_text(text);
}

namespace {

[[noreturn]] void invalid_address() { throw Error("invalid socket address syntax"); }

// A decimal port of 1 to 5 digits within 0..65535.
std::uint16_t parse_port(std::string_view text) {
  // The cap of five digits keeps value at 99999 or less, so the sum below cannot overflow. "65536"
  // passes here and fails the range check, while "00080" gives 80.
  if (text.empty() || text.size() > 5) invalid_address();
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') invalid_address();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) invalid_address();
  return static_cast<std::uint16_t>(value);
}

}  // namespace

SocketAddress parse_socket_address(std::string_view text) {
  SocketAddress address;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // The size is checked before text[close + 1] is read: "[::1]" has close 4 and size 5, so it
    // ends here.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') invalid_address();
    std::string host(text.substr(1, close - 1));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    // A zone suffix, as in fe80::1%eth0, is refused before inet_pton sees the host.
    if (host.find('%') != std::string::npos || inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) invalid_address();
    v6.sin6_port = htons(parse_port(text.substr(close + 2)));
    char shown[INET6_ADDRSTRLEN] = {};
    // The shown text is rebuilt from the parsed bytes, so "[0:0:0:0:0:0:0:1]:080" becomes
    // "[::1]:80".
    inet_ntop(AF_INET6, &v6.sin6_addr, shown, sizeof shown);
    address.text = "[" + std::string(shown) + "]:" + std::to_string(ntohs(v6.sin6_port));
    const bool mapped = IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr);
    // A mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the 127 of
    // ::ffff:127.0.0.1.
    address.loopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr) || (mapped && v6.sin6_addr.s6_addr[12] == 127);
    std::memcpy(&address.storage, &v6, sizeof v6);
    address.length = sizeof v6;
    return address;
  }
  // Unbracketed IPv6 fails below: "::1:80" splits into "::1" and "80", and "::1" is not IPv4.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) invalid_address();
  std::string host(text.substr(0, colon));
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // inet_pton takes exactly four decimal parts without leading zeros, nothing else.
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) invalid_address();
  v4.sin_port = htons(parse_port(text.substr(colon + 1)));
  char shown[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &v4.sin_addr, shown, sizeof shown);
  address.text = std::string(shown) + ":" + std::to_string(ntohs(v4.sin_port));
  address.loopback = (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  std::memcpy(&address.storage, &v4, sizeof v4);
  address.length = sizeof v4;
  return address;
}

SocketAddress url_socket_address(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  while (url.starts_with(kScheme)) url.remove_prefix(kScheme.size());
  // Without a slash, find returns npos and substr keeps the whole text.
  return parse_socket_address(url.substr(0, url.find('/')));
}

}  // namespace orvex::tools
