// The page's content security policy: the stored policy text and its completion when a document
// is served. Completion adds, for each document, the fresh nonces of the shell's placeholders
// found in it and the hashes of the scripts the page is allowed to run.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/page_assets.h"

namespace orvex::shell {

/// The policy as the application declares it, before any completion.
extern const std::string_view kContentSecurityPolicy;

/// Placeholders a document may carry where a script or style nonce belongs; each occurrence is
/// replaced by a fresh number when the document is served.
extern const std::string_view kScriptNoncePlaceholder;
extern const std::string_view kStyleNoncePlaceholder;

/// A policy split into its directives: each a name and its sources in order.
struct ContentPolicy {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;

  static ContentPolicy parse(std::string_view text);
  /// The directives joined by "; ", each as its name and sources separated by single spaces.
  std::string to_string() const;
  /// The sources of a directive; created empty (at the end) when absent.
  std::vector<std::string>& sources(std::string_view name);
};

/// A served document with its completed policy.
struct CompletedDocument {
  std::string html;
  std::string policy;
};

/// Replaces the nonce placeholders of `html` by fresh numbers and completes `policy` for it:
/// script-src (and style-src) get 'self' unless present, then one 'nonce-N' per replaced
/// placeholder, then the hashes of their kind. A directive with neither stays unchanged.
CompletedDocument complete_document(std::string html, std::string_view policy,
                                    const std::vector<CspHash>& hashes);

}  // namespace orvex::shell
