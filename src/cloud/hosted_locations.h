// Where the hosted Orvex services live, in one place: our web domain and the origins, release
// manifests and download page under it, and the domains a billing page may come from. Fixed in
// the program, never a user setting; only the documented environment overrides of the sign-in
// origin and the manifest base change where the desktop looks.
#pragma once

#include <array>
#include <string_view>

namespace orvex::cloud {

/// Our public web domain. An origin containing it is the production environment.
inline constexpr std::string_view kWebDomain = "orvex.dev";
/// The public web origin that serves device sign-in when no override is set and the backend is
/// not a local one.
inline constexpr std::string_view kPublicWebOrigin = "https://orvex.dev";
/// The web origin of a local development backend (the local web server).
inline constexpr std::string_view kLocalWebOrigin = "http://localhost:3000";
/// The base of the desktop release manifests ({base}/{channel}/latest.json).
inline constexpr std::string_view kReleasesBase = "https://orvex.dev/releases/desktop";
/// The page from which the user downloads a new release.
inline constexpr std::string_view kDownloadPage = "https://orvex.dev/download";

/// The domains a billing page may be served from, with any of their subdomains: the payment
/// provider's and our own web domain.
inline constexpr std::array<std::string_view, 2> kTrustedBillingDomains = {"stripe.com", kWebDomain};

}  // namespace orvex::cloud
