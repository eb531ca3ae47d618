/*
 * Turns environment variables and the user's home folder into the paths, port and URLs that reach
 * the local server. Each variable is read again on every call, so a changed value takes effect at
 * the next one, and without a configured base URL the loopback address is joined with the port
 * from devure_port.
 */
#include "devure/paths.h"

#include <charconv>

#include "core/text.h"
#include "core/url.h"
#include "instance/environment.h"
#include "instance/user_dirs.h"

namespace orvex::devure {

std::filesystem::path user_home_or_relative() {
  std::optional<std::filesystem::path> home = instance::home_dir();
  return home ? *home : std::filesystem::path();
}

std::filesystem::path home() {
  if (std::optional<std::string> value = instance::env_raw(kHomeVariable)) return std::filesystem::path(*value);
  return user_home_or_relative() / ".orvex-desktop" / "devure";
}

std::optional<std::filesystem::path> managed_python() {
  std::optional<std::filesystem::path> home = instance::home_dir();
  if (!home) return std::nullopt;
  return *home / ".orvex-desktop" / "devure" / ".venv" / "bin" / "python";
}

std::uint16_t devure_port() {
  std::optional<std::string> value = instance::env_text(kPortVariable);
  if (!value) return kDefaultPort;
  std::string_view digits = trim(*value);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return kDefaultPort;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars stops at the first non-digit, so "73x" leaves end short of the text, and 70000
  // overflows 16 bits; both give 7333, while "0" passes as port 0.
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultPort;
  return port;
}

std::string devure_base_url() {
  if (std::optional<std::string> url = instance::env_text(kBaseUrlVariable)) return *url;
  return "http://127.0.0.1:" + std::to_string(devure_port());
}

std::optional<std::string> configured_base_url() {
  std::optional<std::string> url = instance::env_text(kBaseUrlVariable);
  if (!url) return std::nullopt;
  return trim_url(std::move(*url));
}

std::string trim_url(std::string url) {
  url.resize(without_trailing_slashes(url).size());
  return url;
}

bool auto_start_enabled() {
  std::optional<std::string> value = instance::env_raw(kAutoStartVariable);
  // The match is exact, so "false" or " 0" still leaves auto start on.
  return !(value && *value == "0");
}

std::string display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace orvex::devure
