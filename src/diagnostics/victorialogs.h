// The HTTP client of the local log index (a VictoriaLogs server on 127.0.0.1) and the LogsQL
// text a diagnostics query becomes. The index holds a copy of the journaled diagnostics, one
// JSON line each with its journal sequence; a search asks only for those sequences, and the
// diagnostics themselves are then loaded from the journal, which stays the authority.
//
// Every value put into a LogsQL filter must pass the identity rule (1 to 200 bytes of ASCII
// letters, digits and + - . / : @ _); values are quoted without escaping, so nothing a caller
// sends can change the shape of the query.
//
// VictoriaLogsClient holds no mutable state: one client may serve concurrent calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/time.h"
#include "diagnostics/query.h"

namespace orvex::diagnostics {

/// Time limits: every request of the client, a search, and one health probe.
inline constexpr std::chrono::seconds kIndexRequestTimeout{10};
inline constexpr std::chrono::seconds kIndexSearchRequestTimeout{5};
inline constexpr std::chrono::milliseconds kIndexHealthTimeout{1500};
/// The most hits a compiled query asks for.
inline constexpr std::size_t kIndexMaxHits = 2000;

/// The LogsQL text of `query` at `now`: the time window, the component, severity, code and
/// event lists, the identity ids, then " | fields journal_sequence | sort by (journal_sequence)
/// desc | limit {min(4 * limit, 2000)}". Throws "diagnostic filter value has an unusable length"
/// or "diagnostic filter value `{value}` is not an identity" for a value that fails the
/// identity rule, and "diagnostic query window is not a timestamp" for an unwritable window.
std::string compile(const DiagnosticQuery& query, time::Instant now);

/// `field:in("a","b")` with every value checked by the identity rule (same errors as compile).
std::string in_filter(std::string_view field, const std::vector<std::string>& values);

/// The journal sequences named by the lines of a query answer ("journal_sequence" as a JSON
/// integer or as decimal text), newest first, without repeats. Lines that are blank, not JSON
/// or without a usable sequence are skipped; an answer without any gives an empty list.
std::vector<std::int64_t> parse_sequences(std::string_view body);

class VictoriaLogsClient {
 public:
  /// A client of the server at `base_url` (trailing "/" removed), without proxies or
  /// redirects and with kIndexRequestTimeout per request. Throws "build VictoriaLogs client".
  explicit VictoriaLogsClient(std::string_view base_url);

  const std::string& base_url() const { return base_url_; }

  /// Asks the server for the sequences matching `logsql` (form fields "query" and "limit"),
  /// within kIndexSearchRequestTimeout. Throws with the context "query VictoriaLogs" or "read
  /// VictoriaLogs response", or "VictoriaLogs query failed with {status}" outside 2xx.
  std::vector<std::int64_t> search_sequences(const std::string& logsql, std::size_t limit) const;

  /// Sends index lines (one JSON text and a line feed each) to the insert route. Throws with
  /// the context "send diagnostics to VictoriaLogs", or "VictoriaLogs rejected an ingest batch
  /// with {status}" outside 2xx.
  void insert(std::string lines) const;

  /// Whether GET /health answers 2xx within `limit`. Never throws.
  bool healthy(std::chrono::milliseconds limit = kIndexHealthTimeout) const noexcept;

 private:
  std::string base_url_;
  http::Client http_;
};

}  // namespace orvex::diagnostics
