// Opening a sealed bundle that was shared through the hosted artifact service: the committed
// URL must name a publication on the configured backend's own origin, the three files are
// fetched with the API key (no redirects, each capped at 64 MiB while it streams), and
// validate_hosted_bundle checks them against each other before anything is shown: the receipt
// describes exactly the page and the data, both documents are canonical, their identities
// agree, and the page holds no means of reaching the network. Nothing is stored.
//
// open_shared_url blocks on HTTP; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "visuals/seal_records.h"

namespace orvex::http {
class Client;
}

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::artifacts {

/// The most bytes one fetched file may have.
inline constexpr std::uint64_t kViewerLimitBytes = 64ull << 20;
/// The limit of each fetch, from connecting until the body is read.
inline constexpr std::chrono::seconds kOpenRequestLimit{120};

/// GETs one file of a shared bundle with the bearer `api_key`, refusing to buffer more than
/// kViewerLimitBytes. Throws "fetch private {name}" over a transport error, "fetch private {name}
/// failed ({status})" or "private {name} exceeds the 64 MiB viewer limit".
std::string fetch_shared_member(const http::Client& client, const std::string& url, std::string_view api_key,
                                std::string_view name);

/// Checks three fetched files and returns them with a seal record rebuilt from the receipt
/// (created now). Throws orvex::Error with the first refusal, e.g. "hosted ArtifactBundle JSON
/// is not canonical" or "hosted index.html does not match its receipt".
visuals::VisualSealBundle validate_hosted_bundle(std::string_view index_html, std::string_view data_json,
                                                 std::string_view receipt_json);

/// Fetches and checks the bundle of a committed publication URL against `backend_url` with
/// `api_key`. Throws the first refusal: the URL checks ("private artifact URL must use the
/// configured Orvex backend origin", ...), "fetch private {name}" over a transport error,
/// "fetch private {name} failed ({status})", "private {name} exceeds the 64 MiB viewer limit",
/// or validate_hosted_bundle's.
visuals::VisualSealBundle open_shared_url(std::string_view committed_url, std::string_view backend_url,
                                          std::string_view api_key);

}  // namespace orvex::artifacts
