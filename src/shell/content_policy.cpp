/*
 * Reads a policy text into an ordered list of directives, extends that list for one document and
 * writes it back as text. The extension starts in the HTML: each placeholder becomes its own
 * random number, and the numbers collected there join the hashes in the policy. Page and policy
 * therefore belong together and must be served as the returned pair. No state is kept between
 * calls.
 */
#include "shell/content_policy.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/ids.h"
#include "core/text.h"

namespace orvex::shell {

const std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: data: blob: http://127.0.0.1:* http://localhost:*; "
    "style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src 'self' ipc: "
    "http://ipc.localhost http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:*; "
    "script-src 'self'";

const std::string_view kScriptNoncePlaceholder = "__ORVEX_SCRIPT_NONCE__";
const std::string_view kStyleNoncePlaceholder = "__ORVEX_STYLE_NONCE__";

ContentPolicy ContentPolicy::parse(std::string_view text) {
  ContentPolicy policy;
  std::size_t start = 0;
  // With "a b;" the last pass has start 4, equal to the size: it reads an empty piece, adds
  // nothing, and start 5 ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string_view> words = split_white_space(text.substr(start, end - start));
    if (!words.empty()) {
      std::vector<std::string> sources(words.begin() + 1, words.end());
      policy.directives.emplace_back(std::string(words.front()), std::move(sources));
    }
    start = end + 1;
  }
  return policy;
}

std::string ContentPolicy::to_string() const {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const std::string& source : sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

// The reference points into `directives`, so adding another directive may invalidate it; finish
// with one list before asking for the next.
std::vector<std::string>& ContentPolicy::sources(std::string_view name) {
  for (auto& [directive, sources] : directives) {
    if (directive == name) return sources;
  }
  directives.emplace_back(std::string(name), std::vector<std::string>{});
  return directives.back().second;
}

namespace {

std::uint64_t fresh_nonce() {
  std::string bytes = random_bytes(sizeof(std::uint64_t));
  std::uint64_t value = 0;
  // Byte order does not matter for random bytes, but `random_bytes` must deliver all eight.
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// Replaces every occurrence of `placeholder` by its own fresh number; returns the numbers used.
std::vector<std::string> replace_placeholders(std::string& html, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t pos = 0;
  while ((pos = html.find(placeholder, pos)) != std::string::npos) {
    std::string nonce = std::to_string(fresh_nonce());
    html.replace(pos, placeholder.size(), nonce);
    // Resumes behind the inserted digits, whose length differs from the placeholder's.
    pos += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  return nonces;
}

void complete_directive(ContentPolicy& policy, std::string_view name,
                        const std::vector<std::string>& nonces,
                        const std::vector<CspHash>& hashes, CspHash::Kind kind) {
  bool any_hash = std::any_of(hashes.begin(), hashes.end(),
                              [&](const CspHash& hash) { return hash.kind == kind; });
  // Must come before `sources`, which would create a missing directive. An added nonce or hash
  // also makes browsers ignore 'unsafe-inline', so a list with nothing to add keeps its meaning.
  if (nonces.empty() && !any_hash) return;
  std::vector<std::string>& sources = policy.sources(name);
  // A directive created here no longer falls back to default-src, so without 'self' the page's own
  // files would be blocked. One nonce 42 turns "script-src 'self'" into "script-src 'self'
  // 'nonce-42'".
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
    sources.emplace_back("'self'");
  }
  for (const std::string& nonce : nonces) sources.push_back("'nonce-" + nonce + "'");
  for (const CspHash& hash : hashes) {
    if (hash.kind == kind) sources.emplace_back(hash.value);
  }
}

}  // namespace

CompletedDocument complete_document(std::string html, std::string_view policy_text,
                                    const std::vector<CspHash>& hashes) {
  ContentPolicy policy = ContentPolicy::parse(policy_text);
  std::vector<std::string> script_nonces = replace_placeholders(html, kScriptNoncePlaceholder);
  std::vector<std::string> style_nonces = replace_placeholders(html, kStyleNoncePlaceholder);
  complete_directive(policy, "script-src", script_nonces, hashes, CspHash::Kind::Script);
  complete_directive(policy, "style-src", style_nonces, hashes, CspHash::Kind::Style);
  return {std::move(html), policy.to_string()};
}

}  // namespace orvex::shell
