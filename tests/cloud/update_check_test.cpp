// The update check: the version grammar and order, where the manifest is looked for, what the
// status shows for each manifest answer from a fake release host, and the two page commands.
#include "cloud/update_check.h"

#include <gtest/gtest.h>

#include "cloud/commands.h"
#include "cloud/hosted_locations.h"
#include "support/test_app.h"
#include "support/command_harness.h"
#include "support/errors.h"
#include "support/http_server.h"
#include "support/roots.h"

namespace orvex::cloud {
namespace {

using orvex::test::Reply;

TEST(VersionOrder, CandidatesAgainstCurrent) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Numeric prerelease segments compare as numbers, so rc.10 beats rc.9, and a text segment beats
  // a numeric one. With an equal prefix the longer list wins: 0.4.0 is newer than 0.4, and rc.1.1
  // newer than rc.1. A release beats its own prerelease. Text is ordered by unsigned bytes, which
  // puts 0xC3 after 'z'. 18446744073709551615 is the largest 64-bit value; one more no longer
  // parses, so that row is false.
  const std::vector<Case> cases = {
      {"v0.5.0", "0.4.0", true},           {" 0.5.0\n", "0.4.0", true},
      {"0.4.0", "0.4.0", false},           {"0.4.0-rc.1", "0.4.0", false},
      {"0.4.0", "0.4.0-rc.1", true},       {"0.4.0-rc.10", "0.4.0-rc.9", true},
      {"0.4.0-rc.9", "0.4.0-rc.10", false}, {"0.4.0-rc.a", "0.4.0-rc.1", true},
      {"0.4.0-rc.1.1", "0.4.0-rc.1", true}, {"0.4.0-rc.1", "0.4.0-rc.1", false},
      {"0.4.0", "0.4", true},              {"0.4", "0.4.0", false},
      {"1", "0.9.9", true},                {"007.0.0", "6.9", true},
      {"+1.0", "0.9", true},               {"1.2.3-rc", "1.2.3-beta", true},
      {"1.2.3-alpha", "1.2.3-1", true},    {"1.2.3-beta.1", "1.2.3-beta", true},
      {"1.2.3-beta", "1.2.3-bet", true},   {"1.2.3-\xc3\xa9", "1.2.3-z", true},
      {"1.2.3-a-b", "1.2.3-a", true},      {"1.2.3-", "1.2.2", true},
      {"18446744073709551615", "1", true},
      // Not versions: neither newer nor older than anything.
      {"V0.5.0", "0.4.0", false},          {"0.5.0+build.7", "0.4.0", false},
      {"1.2.x", "0.1", false},             {"1.2.", "0.1", false},
      {"-beta", "0.1", false},             {"", "0.1", false},
      {"1..2", "0.1", false},              {"++1", "0.1", false},
      {"18446744073709551616", "1", false}, {"1. 2", "0.1", false},
      {"0.5.0", "not-a-version", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(version_is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
  // A plus sign is ordinary text inside the prerelease, although 0.5.0+build.7 is no version at
  // all. Splitting at the dots gives "beta+exp", then 007 as the number 7, then an empty string
  // for the trailing dot.
  std::optional<ParsedVersion> parsed = parse_version("1.2.3-beta+exp.007.");
  // Must be fatal, because the next statement dereferences the optional.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->prerelease,
            (std::vector<ParsedVersion::Segment>{std::string("beta+exp"), std::uint64_t{7}, std::string("")}));
}

TEST(ManifestLocation, TheOverrideIsUsedAsSetAndTrailingSlashesCollapse) {
  orvex::test::TempRoots roots;
  // A value of only whitespace counts as unset and falls back to the built-in base.
  roots.env().set("ORVEX_DESKTOP_UPDATE_MANIFEST_BASE", " \t ");
  EXPECT_EQ(manifest_base(), kReleasesBase);
  // A value with any content is returned untouched, leading space and slashes included;
  // manifest_url is what strips the trailing slashes.
  roots.env().set("ORVEX_DESKTOP_UPDATE_MANIFEST_BASE", " http://127.0.0.1:9/rel//");
  EXPECT_EQ(manifest_base(), " http://127.0.0.1:9/rel//");
  EXPECT_EQ(manifest_url("http://127.0.0.1:9/rel//", "stable"), "http://127.0.0.1:9/rel/stable/latest.json");
  EXPECT_EQ(manifest_url(kReleasesBase, "stable"), std::string(kReleasesBase) + "/stable/latest.json");
}

TEST(UpdateStatus, EachManifestAnswerGivesItsStatus) {
  orvex::test::HttpServer host;
  const std::string url = host.url("/stable/latest.json");
  struct Case {
    Reply reply;
    std::string expected;
  };
  // The version is shown trimmed but otherwise as published: "v0.5.0" keeps its v, and
  // 0.5.0+build.7 is displayed although it cannot be compared and so offers no update. A blank,
  // missing or non-string version gives null. So does a 404, even when its body holds a usable
  // version.
  const std::vector<Case> cases = {
      {Reply::json(200, R"({"version": " 0.5.0 ", "notes": "x"})"),
       R"({"currentVersion":"0.4.0","channel":"stable","latestVersion":"0.5.0","updateAvailable":true})"},
      {Reply::json(200, R"({"version": "v0.5.0"})"),
       R"({"currentVersion":"0.4.0","channel":"stable","latestVersion":"v0.5.0","updateAvailable":true})"},
      {Reply::json(200, R"({"version": "0.4.0"})"),
       R"({"currentVersion":"0.4.0","channel":"stable","latestVersion":"0.4.0","updateAvailable":false})"},
      {Reply::json(200, R"({"version": "0.5.0+build.7"})"),
       R"({"currentVersion":"0.4.0","channel":"stable","latestVersion":"0.5.0+build.7","updateAvailable":false})"},
      {Reply::json(200, R"({"version": "   "})"),
       R"({"currentVersion":"0.4.0","channel":"stable","latestVersion":null,"updateAvailable":false})"},
      {Reply::json(200, R"({"latest": "0.5.0"})"),
       R"({"currentVersion":"0.4.0","channel":"stable","latestVersion":null,"updateAvailable":false})"},
      {Reply::json(200, R"({"version": 5})"),
       R"({"currentVersion":"0.4.0","channel":"stable","latestVersion":null,"updateAvailable":false})"},
      {Reply::json(404, R"({"version": "0.5.0"})"),
       R"({"currentVersion":"0.4.0","channel":"stable","latestVersion":null,"updateAvailable":false})"},
      {Reply::redirect(302, "/elsewhere"),
       R"({"currentVersion":"0.4.0","channel":"stable","latestVersion":null,"updateAvailable":false})"},
  };
  for (const Case& c : cases) {
    // Registering the same route again replaces the previous answer, so one server and one URL
    // serve the whole table.
    host.on("GET", "/stable/latest.json", c.reply);
    nlohmann::ordered_json status = update_status_from(url, "0.4.0");
    // Compares the serialized text, so the order of the keys is pinned along with their values.
    EXPECT_EQ(status.dump(), c.expected);
  }
  EXPECT_EQ(host.requests().back().header("authorization"), std::nullopt);

  // A host that does not answer in time, or not at all.
  Reply slow = Reply::json(200, R"({"version": "9.0.0"})");
  // The delay far exceeds the 200 ms limit passed below. Version 9.0.0 would count as an update,
  // so a null result shows that the late answer was not used.
  slow.delay = std::chrono::seconds(5);
  host.on("GET", "/stable/latest.json", slow);
  EXPECT_EQ(update_status_from(url, "0.4.0", std::chrono::milliseconds(200)).latest_version, std::nullopt);
  EXPECT_EQ(update_status_from("http://127.0.0.1:1/stable/latest.json", "0.4.0").latest_version, std::nullopt);
}

TEST(DownloadPage, OnlyHttpsOnThePublicWebOriginIsOpened) {
  const std::string refused = "refusing to open a download page outside https://orvex.dev";
  // Accepted URLs come back normalized: the host is lowercased and the default port 443 dropped,
  // while path and query stay. The refused rows cover a plain http scheme, the real host as a
  // prefix or suffix of another name, embedded credentials, a different port and a relative path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(kDownloadPage), std::string(kDownloadPage)},
      {"https://ORVEX.dev:443/download?os=linux", "https://orvex.dev/download?os=linux"},
      {"http://orvex.dev/download", refused},
      {"https://orvex.dev.evil.example/download", refused},
      {"https://evilorvex.dev/download", refused},
      {"https://user:pw@orvex.dev/download", refused},
      {"https://orvex.dev:8443/download", refused},
      {"/download", refused},
  };
  for (const auto& [url, expected] : cases) {
    // Holds either the returned URL or the error text, so one expected column covers both accepted
    // and refused rows.
    std::string outcome;
    try {
      outcome = checked_download_url(url);
    } catch (const Error& e) {
      outcome = e.message();
    }
    EXPECT_EQ(outcome, expected) << url;
  }
}

TEST(UpdateCommands, StatusAndDownload) {
  orvex::test::TempRoots roots;
  orvex::test::HttpServer host;
  host.on("GET", "/desktop/stable/latest.json", Reply::json(200, R"({"version": "99.0.0"})"));
  // The base carries a path and two trailing slashes, so the request reaches the registered route
  // only if the path is kept and the slashes collapse.
  roots.env().set("ORVEX_DESKTOP_UPDATE_MANIFEST_BASE", host.url("/desktop//"));
  auto opener = orvex::test::TestApp::with_browser();
  orvex::test::CommandHarness rows(register_commands, opener);

  nlohmann::ordered_json status = rows.result("update_status");
  // The command supplies the current version itself, so this literal must follow the app's
  // version. 99.0.0 keeps the manifest ahead of it.
  EXPECT_EQ(status.dump(),
            R"({"currentVersion":"0.4.0","channel":"stable","latestVersion":"99.0.0","updateAvailable":true})");
  EXPECT_EQ(rows.mismatches("update_status", status), std::vector<std::string>{});

  EXPECT_EQ(rows.call("update_open_download").body, "null");
  // Checked before the browser is turned off, so the list holds just the one successful open.
  EXPECT_EQ(opener->opened(), std::vector<std::string>{std::string(kDownloadPage)});
  opener->allow_browser(false);
  orvex::test::PageAnswer refused = rows.call("update_open_download");
  // A plain Error thrown by the opener reaches the page under the code "internal", with its
  // message unchanged.
  EXPECT_EQ(refused.code(), "internal");
  EXPECT_EQ(refused.message(), "no browser");
}

}  // namespace
}  // namespace orvex::cloud
