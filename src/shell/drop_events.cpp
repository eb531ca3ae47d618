/*
 * Turns the URI list of a drag into local paths and builds the JSON that tells the page about
 * them. A line that is not a usable local file is dropped by itself, so the other paths still
 * arrive, in list order.
 */
#include "shell/drop_events.h"

namespace orvex::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `text`; nothing when an escape is malformed or decodes to a NUL byte.
bool percent_decode(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape cut off by the end of the text, as in "%4", gives -1 here instead of a read past
    // the end. "%2F" gives 2 and 15, so byte 47, a slash.
    int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  while (!uri_list.empty()) {
    std::size_t end = uri_list.find('\n');
    std::string_view line = uri_list.substr(0, end);
    uri_list = end == std::string_view::npos ? std::string_view() : uri_list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kFile = "file://";
    if (line.size() < kFile.size() || line.substr(0, kFile.size()) != kFile) continue;
    std::string_view rest = line.substr(kFile.size());
    // The path keeps this slash: "localhost/a%20b" splits into host "localhost" and path "/a b".
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;
    std::string path;
    // A failed decode may leave a partial `path`, which is discarded with this line.
    if (percent_decode(rest.substr(slash), path)) paths.push_back(std::move(path));
  }
  return paths;
}

nlohmann::json drag_position(double x, double y) { return {{"position", {{"x", x}, {"y", y}}}}; }

nlohmann::json drag_payload(const std::vector<std::string>& paths, double x, double y) {
  nlohmann::json payload = drag_position(x, y);
  payload["paths"] = paths;
  return payload;
}

}  // namespace orvex::shell
