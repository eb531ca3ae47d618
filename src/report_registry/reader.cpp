/*
 * Builds the self-contained page of a sealed report. The script, the stylesheet and the script's
 * digest are each put together on first use and kept for the life of the process. build_index_html
 * joins them with the data and escapes what could close the element around each part.
 */
#include "report_registry/reader.h"

#include "artifacts/viewer.h"
#include "core/digest.h"
#include "core/html_embed.h"
#include "core/json.h"
#include "storage/content_store.h"

namespace orvex::report_registry {
namespace {

// The search resumes behind the inserted text, so a replacement is not scanned again. `from` must
// not be empty: it would match at each position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

const std::string& report_reader_script() {
  // The line breaks keep a part that ends in a line comment from swallowing the start of the next.
  static const std::string script = std::string(artifacts::rollout_inspector_script()) + "\n" +
                                    std::string(compare_story_part()) + "\n" + std::string(report_reader_part());
  return script;
}

const std::string& report_stylesheet() {
  static const std::string styles = std::string(artifacts::inspector_stylesheet()) + std::string(report_stylesheet_part());
  return styles;
}

const std::string& report_runtime_digest() {
  // Hashes the script before build_index_html escapes "</script", so the digest can differ from
  // one taken over the page's script text.
  static const std::string digest = sha256_hex(report_reader_script());
  return digest;
}

std::string build_index_html(const nlohmann::json& data, std::string_view runtime_digest) {
  const std::string embedded = json::for_html(json::dump_compact(data));
  const std::string styles = replace_all(report_stylesheet(), "</style", "<\\/style");
  const std::string script = replace_all(report_reader_script(), "</script", "<\\/script");
  std::string page;
  page.reserve(embedded.size() + styles.size() + script.size() + 1024);
  page += "<!doctype html><html><head><meta charset=\"utf-8\">";
  page += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  page +=
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
      "script-src 'unsafe-inline'; img-src data:; font-src 'none'; connect-src 'none'; frame-src 'self';\">";
  page += "<title>Sealed Report</title><style>" + styles + "</style></head><body><main id=\"app\"></main>";
  page += "<script id=\"orvex-report-data\" type=\"application/json\">" + embedded + "</script>";
  page += "<script data-runtime-digest=\"" + std::string(runtime_digest) + "\">" + script + "</script>";
  page += "</body></html>";
  return page;
}

}  // namespace orvex::report_registry
