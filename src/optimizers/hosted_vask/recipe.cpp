#include "optimizers/hosted_vask/recipe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/error.h"
#include "optimizers/cloud/hosted_client.h"
#include "optimizers/hosted_vask/craftax_config.h"

namespace orvex::optimizers::hosted_vask {

using nlohmann::json;

namespace {

constexpr const char* kDefaultContainersUrl = "http://127.0.0.1:8100";
constexpr int kProbeLimitMs = 500;

std::string_view trim(std::string_view text) {
  const char* space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

void strip_prefix(std::string_view& text, std::string_view prefix) {
  while (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
}

/// An IPv4 "a.b.c.d:port" or "[v6]:port" into a socket address; host names are refused.
sockaddr_storage parse_socket_address(std::string_view text, socklen_t& length) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) throw Error("invalid socket address syntax");
  std::string host(text.substr(0, colon));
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

/// Opens and closes one TCP connection within the limit; false when it fails or takes longer.
bool accepts_connection(const sockaddr_storage& address, socklen_t length) {
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, kProbeLimitMs);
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

json recipe_catalog() {
  bool available = false;
  try {
    (void)cloud::HostedOptimizerClient::from_env();
    available = true;
  } catch (const std::exception&) {
    // The entry carries no reason; the prerequisites list what is needed.
  }
  return {
      {"id", kRecipeId},
      {"title", "Hosted VASK \u00b7 Craftax"},
      {"algorithmId", "ro-ro"},
      {"task", "craftax"},
      {"availability", available ? "available" : "unavailable"},
      {"limits",
       {
           {"producer", "zazeveridu-vize"},
           {"trainSeeds", json::array({101, 102})},
           {"heldoutSeeds", json::array({501})},
           {"maxSearchRollouts", 2},
           {"proposerRounds", 1},
           {"candidatesPerProposer", 1},
           {"streamTransport", "sse"},
           {"streamSlot", "stream"},
           {"streamRetention", "run"},
       }},
      {"credentialInputs", json::array()},
      {"prerequisites", json::array({"ORVEX_OPTIMIZERS_BETA_URL (default http://127.0.0.1:8879)",
                                     "OPTIMIZERS_BETA_SERVICE_TOKEN",
                                     "ORVEX_CONTAINERS_CRAFTAX_URL (default http://127.0.0.1:8100)",
                                     "zazeveridu-vize proposer credentials"})},
  };
}

std::string craftax_containers_url() {
  std::string url = kDefaultContainersUrl;
  if (const char* value = std::getenv("ORVEX_CONTAINERS_CRAFTAX_URL")) {
    const std::string_view trimmed = trim(value);
    if (!trimmed.empty()) url = std::string(trimmed);
  }
  std::string_view address = url;
  strip_prefix(address, "http://");
  strip_prefix(address, "https://");
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);

  sockaddr_storage socket_address{};
  socklen_t length = 0;
  try {
    socket_address = parse_socket_address(address, length);
  } catch (const Error& cause) {
    throw Error("Craftax Containers URL is not a host:port: " + url).caused_by(cause);
  }
  if (!accepts_connection(socket_address, length)) {
    throw Error("Craftax Containers service is not listening at " + url +
                "; start the craftax_engine fa\u00e7ade or set ORVEX_CONTAINERS_CRAFTAX_URL");
  }
  return url;
}

json StartApproval::cap_json() const { return {{"maxRollouts", max_rollouts}}; }

StartApproval start_approval() {
  const std::uint64_t listed = recipe_catalog()["limits"]["maxSearchRollouts"].get<std::uint64_t>();
  const std::uint64_t configured = craftax_config("", "")["go_ex"]["max_rollouts"].get<std::uint64_t>();
  return {std::max(listed, configured), {kTokenVariable}};
}

}  // namespace orvex::optimizers::hosted_vask
