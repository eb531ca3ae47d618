// Where a tool server finds the running desktop application. At every start orvex-desktop writes
// the connection file visuals-ipc.json into its data root: the loopback server's "url" and the
// bearer "token" it expects (and the file's own "path", which tool servers ignore). A tool
// server locates and reads the file afresh for every request, so a restarted application (new
// port, new token) is reached without restarting the tool server.
//
// The file is found through environment variables that the agent session manager sets for each
// tool server, else in the data root (instance/instance.h: ORVEX_DESKTOP_DATA_ROOT, else the
// per-user "Orvex Desktop" folder), exactly where orvex-desktop writes it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::tools {

/// The connection file's name in the data root.
inline constexpr std::string_view kConnectionFileName = "visuals-ipc.json";
/// The variable naming the connection file of the visuals tool server.
inline constexpr const char* kVisualsIpcFileVariable = "ORVEX_VISUALS_IPC_FILE";
/// The variable naming the connection file of the other tool servers.
inline constexpr const char* kDesktopIpcFileVariable = "ORVEX_DESKTOP_IPC_FILE";

/// The connection file: the value of the first of `variables` that is set and valid UTF-8,
/// unchanged (an empty value gives an empty path); else "visuals-ipc.json" in the data root.
std::filesystem::path locate_connection_file(std::initializer_list<const char*> variables);
std::filesystem::path locate_connection_file(const std::vector<const char*>& variables);

/// What a tool server reads of the connection file.
struct Connection {
  std::string url;
  std::string token;
};

/// The whole file as UTF-8 text. Throws Error with the system's reason ("No such file or
/// directory"), or "stream did not contain valid UTF-8".
std::string read_connection_text(const std::filesystem::path& file);

/// The connection record of the file's text: an object (or positional array) with string "url"
/// and "token"; other members are ignored. Throws Error with the JSON reader's message and
/// position ("missing field `token` at line 4 column 1").
Connection parse_connection(std::string_view text);

/// A numeric socket address: an IPv4 or IPv6 address and a port.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  /// "127.0.0.1:52731", or "[::1]:52731" for IPv6.
  std::string text;
  /// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
  bool loopback = false;
};

/// Parses "a.b.c.d:port" or "[ipv6]:port"; host names are not resolved. Throws Error "invalid
/// socket address syntax".
SocketAddress parse_socket_address(std::string_view text);

/// The socket address of a connection file "url": every leading "http://" removed, the text
/// up to the first "/" kept and parsed by parse_socket_address.
SocketAddress url_socket_address(std::string_view url);

}  // namespace orvex::tools
