// The URL layer: whatever it accepts, its text parses back to the same parts; a join never takes
// the base's fragment and agrees with a plain parse for a reference of another scheme; setters
// keep the text readable; a refusal is always an "invalid URL" error.
// Input: a base URL, a line feed, a reference (also parsed on its own).
#include <optional>
#include <string>

#include "core/error.h"
#include "core/url.h"
#include "fuzz_check.h"

namespace {

using orvex::Error;
using orvex::Url;

void check_refusal(const Error& e) {
  FUZZ_CHECK(e.message().rfind("invalid URL: ", 0) == 0, e.chain());
}

void check_reads_back(const Url& url) {
  std::optional<Url> again;
  try {
    again = Url::parse(url.str());
  } catch (const Error& e) {
    FUZZ_CHECK(false, url.str() + " -> " + e.chain());
  }
  const std::string& text = url.str();
  FUZZ_CHECK(again->str() == text, text + " -> " + again->str());
  FUZZ_CHECK(again->scheme() == url.scheme(), text);
  FUZZ_CHECK(again->username() == url.username(), text);
  FUZZ_CHECK(again->password() == url.password(), text);
  FUZZ_CHECK(again->host() == url.host(), text);
  FUZZ_CHECK(again->port() == url.port(), text);
  FUZZ_CHECK(again->path() == url.path(), text);
  FUZZ_CHECK(again->query() == url.query(), text);
  FUZZ_CHECK(again->fragment() == url.fragment(), text);
  FUZZ_CHECK(again->origin() == url.origin(), text);
  FUZZ_CHECK(again->is_loopback_host() == url.is_loopback_host(), text);
  FUZZ_CHECK(again->ipv4() == url.ipv4(), text);
  FUZZ_CHECK(url.same_origin(url) == (url.origin() != "null"), text);
  // What is shown in messages carries no user information, query or fragment.
  std::string shown = url.redacted();
  FUZZ_CHECK(shown.find('?') == std::string::npos && shown.find('#') == std::string::npos, shown);
}

// A scheme starts with an ASCII letter, after the blanks and controls that are dropped.
void check_scheme_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  char c = i < text.size() ? text[i] : '\0';
  FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'), std::string(text));
}

std::optional<Url> parse_alone(std::string_view text, std::string_view edit) {
  try {
    Url url = Url::parse(text);
    check_reads_back(url);
    check_scheme_start(text);
    Url edited = url;
    check_reads_back(edited.set_query(edit));
    check_reads_back(edited.set_fragment(edit));
    if (url.path().empty() || url.path()[0] == '/') check_reads_back(edited.set_path(edit));
    return url;
  } catch (const Error& e) {
    check_refusal(e);
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Parts parts(data, size);
  std::string_view base_text = parts.until('\n');
  std::string_view reference = parts.rest();

  std::optional<Url> base = parse_alone(base_text, reference);
  std::optional<Url> alone = parse_alone(reference, base_text);
  if (!base) return 0;
  try {
    Url joined = base->join(reference);
    check_reads_back(joined);
    if (reference.find('#') == std::string_view::npos) {
      FUZZ_CHECK(!joined.fragment(), base->str() + " + " + std::string(reference) + " -> " + joined.str());
    }
    if (alone && alone->scheme() != base->scheme()) {
      FUZZ_CHECK(joined == *alone, joined.str() + " != " + alone->str());
    }
  } catch (const Error& e) {
    check_refusal(e);
    FUZZ_CHECK(!alone || alone->scheme() == base->scheme(), std::string(reference) + ": " + e.chain());
  }
  return 0;
}
