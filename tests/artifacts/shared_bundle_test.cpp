/*
 * Checks the rules for a visual bundle that comes back from a host: the page, data and receipt
 * must agree with each other, and they may only be fetched from the configured backend. Each
 * validation case takes a freshly sealed bundle, changes one aspect and compares the whole failure
 * text, so it also fixes which check answers first. The URL cases stop at a blank key and send
 * nothing. The fetch cases talk to a local HTTP server to pin the size limit, the bearer key and
 * the refusal of redirects.
 */
#include "artifacts/shared_bundle.h"

#include <gtest/gtest.h>

#include "artifacts/bundle.h"
#include "artifacts/commands.h"
#include "core/digest.h"
#include "core/error.h"
#include "support/failure.h"
#include "support/http_server.h"
#include "support/roots.h"

namespace orvex::artifacts {
namespace {

using nlohmann::json;

// The three files of a real bundle, which the cases below change one at a time.
struct Files {
  // The receipt holds the digest and size of the other two texts, so changing page or data
  // directly makes it stale until redeclare() runs. Cases about a mismatch rely on that.
  std::string page, data, receipt;

  // Goes through the real builder, so the intact case also shows that builder and validator agree.
  // The id vis_a, the title and revision 3 come back in the assertions at the end of the
  // validation test.
  static Files sealed() {
    visuals::VisualRecord record;
    record.id = "vis_a";
    record.title = "Shared";
    visuals::VisualRevision revision;
    revision.revision = 3;
    const BundleFiles files = build_visual_bundle(record, revision, {});
    return {files.index_html, files.data_json, files.receipt_json};
  }

  // Rewrites the receipt's member entries to describe the current page and data.
  void redeclare() {
    // Positions are fixed: member 0 is data.json and member 1 is index.html. The case that copies
    // member 1 over member 0 depends on this, as it expects data.json to be the undeclared one.
    json r = json::parse(receipt);
    r["members"][0]["digest_sha256"] = sha256_hex(data);
    r["members"][0]["size_bytes"] = data.size();
    r["members"][1]["digest_sha256"] = sha256_hex(page);
    r["members"][1]["size_bytes"] = page.size();
    receipt = canonical_json(r);
  }
  // Does not redeclare afterwards, so a wrong digest, size or member list stays in the receipt
  // exactly as the case wrote it.
  void edit_receipt(const std::function<void(json&)>& change) {
    json r = json::parse(receipt);
    change(r);
    receipt = canonical_json(r);
  }
  // Writes the data back in canonical form, because other spacing is refused, and then redeclares
  // it. Digest and size are right again, which leaves the edited field as the only disagreement.
  void edit_data(const std::function<void(json&)>& change) {
    json d = json::parse(data);
    change(d);
    data = canonical_json(d);
    redeclare();
  }
};

// Yields the failure text, or an empty string when validation succeeds; the intact case expects
// the latter.
std::string refusal(const Files& f) {
  return test::failure_message([&] { validate_hosted_bundle(f.page, f.data, f.receipt); });
}

TEST(SharedBundle, ValidatesTheThreeFilesAgainstEachOther) {
  const struct {
    const char* name;
    std::function<void(Files&)> change;
    std::string message;
  } cases[] = {
      {"intact", [](Files&) {}, ""},
      {"data without its line feed", [](Files& f) { f.data.pop_back(); }, "hosted ArtifactBundle JSON is not canonical"},
      {"data with spaces", [](Files& f) { f.data = json::parse(f.data).dump(1) + "\n"; },
       "hosted ArtifactBundle JSON is not canonical"},
      {"data that is not JSON", [](Files& f) { f.data = "{"; }, "decode hosted data.json"},
      {"receipt that is not JSON", [](Files& f) { f.receipt = "[1,"; }, "decode hosted receipt.json"},
      {"another schema", [](Files& f) { f.edit_receipt([](json& r) { r["schema_version"] = "v2"; }); },
       "hosted bundle is not ArtifactBundle v1"},
      {"another artifact", [](Files& f) { f.edit_data([](json& d) { d["artifact_id"] = "visual:other"; }); },
       "hosted data and receipt identities differ"},
      {"another source", [](Files& f) { f.edit_data([](json& d) { d["source"]["revision"] = 4; }); },
       "hosted data and receipt identities differ"},
      {"members not a list", [](Files& f) { f.edit_receipt([](json& r) { r["members"] = json::object(); }); },
       "hosted receipt has no members"},
      {"three members", [](Files& f) { f.edit_receipt([](json& r) { r["members"].push_back(r["members"][0]); }); },
       "hosted receipt must declare exactly index.html and data.json"},
      {"index.html twice", [](Files& f) { f.edit_receipt([](json& r) { r["members"][0] = r["members"][1]; }); },
       "hosted receipt does not declare data.json"},
      {"page changed", [](Files& f) { f.page += " "; }, "hosted index.html does not match its receipt"},
      {"size written as a fraction",
       [](Files& f) {
         // The number equals the page's length but is stored as a JSON float, so the refusal shows
         // that an equal value is not enough: the size has to be an integer.
         f.edit_receipt([&](json& r) { r["members"][1]["size_bytes"] = static_cast<double>(f.page.size()); });
       },
       "hosted index.html does not match its receipt"},
      {"data changed", [](Files& f) { f.edit_receipt([](json& r) { r["members"][0]["size_bytes"] = 1; }); },
       "hosted data.json does not match its receipt"},
      {"page not UTF-8",
       [](Files& f) {
         // The byte 0xFF cannot occur in UTF-8. Redeclaring makes digest and size match, so only
         // the encoding is left to refuse. The page itself never enters the receipt, just its hash
         // and length, so the bad byte is not serialised as JSON.
         f.page += "\xff";
         f.redeclare();
       },
       "hosted index.html must be UTF-8"},
      {"page reaching the network",
       [](Files& f) {
         // Redeclared as well, so the page is consistent with its receipt and is refused for its
         // content alone. The message ends with the text that was found.
         f.page += "<script>fetch('x')</script>";
         f.redeclare();
       },
       "sealed index.html contains forbidden network capability: fetch("},
      {"no compiler", [](Files& f) { f.edit_receipt([](json& r) { r.erase("compiler"); }); },
       "hosted receipt has no compiler identity"},
      {"compiler without a name", [](Files& f) { f.edit_receipt([](json& r) { r["compiler"].erase("name"); }); },
       "hosted bundle identity is missing name"},
      {"revision as text",
       [](Files& f) {
         // Both sides must change. With text in the data only, the two sources would differ and
         // the identity comparison would answer, as it does for revision 4 against 3 above.
         f.edit_data([](json& d) { d["source"]["revision"] = "3"; });
         f.edit_receipt([](json& r) { r["source"]["revision"] = "3"; });
       },
       "hosted bundle identity is missing revision"},
  };
  for (const auto& c : cases) {
    // A new bundle for each case keeps one change from leaking into the next.
    Files files = Files::sealed();
    c.change(files);
    EXPECT_EQ(refusal(files), c.message) << c.name;
  }

  const Files files = Files::sealed();
  const visuals::VisualSealBundle bundle = validate_hosted_bundle(files.page, files.data, files.receipt);
  // The seal is identified by the hash of the whole receipt text, which in turn carries the hashes
  // of page and data.
  EXPECT_EQ(bundle.seal.receipt_digest, sha256_hex(files.receipt));
  EXPECT_EQ(bundle.seal.visual_id, "vis_a");
  EXPECT_EQ(bundle.seal.visual_revision, 3);
  EXPECT_EQ(bundle.seal.artifact_id, "visual:vis_a");
  EXPECT_EQ(bundle.seal.compiler_name, "forgeway");
  EXPECT_EQ(bundle.seal.receipt_size_bytes, static_cast<std::int64_t>(files.receipt.size()));
  EXPECT_EQ(bundle.index_html, files.page);
  EXPECT_EQ(bundle.data["title"], "Shared");
}

std::string open_failure(const std::string& url, const std::string& backend, const std::string& key) {
  return test::failure_message([&] { open_shared_url(url, backend, key); });
}

TEST(SharedBundle, PublicationUrlsMustBeOnTheBackend) {
  // The backend has a path of its own, so a publication must lie below /api/. The same URL without
  // /api has the right origin but fails as not being a publication URL.
  const std::string backend = "https://backend.test/api/";
  const std::string good = "https://backend.test/api/artifacts/v1/publications/p1/assets/index.html";
  const std::string origin = "private artifact URL must use the configured Orvex backend origin";
  const std::string immutable = "private artifact URL is not an immutable Artifact publication URL";
  const std::string signed_out = "opening a private shared visual requires a signed-in Orvex account";
  const struct {
    std::string url;
    std::string backend;
    std::string message;
  } cases[] = {
      // A blank key is checked after the URL, so it shows which URLs pass.
      {"  " + good + "\n", backend, signed_out},
      {"https://backend.test:443/api/artifacts/v1/publications/p1/assets/index.html", backend, signed_out},
      {good + "?x=1", backend, origin},
      {good + "#top", backend, origin},
      {"https://other.test/api/artifacts/v1/publications/p1/assets/index.html", backend, origin},
      {"https://backend.test:8443/api/artifacts/v1/publications/p1/assets/index.html", backend, origin},
      {"http://backend.test/api/artifacts/v1/publications/p1/assets/index.html", backend, origin},
      {"https://backend.test/api/artifacts/v1/publications/p1/index.html", backend, immutable},
      {"https://backend.test/artifacts/v1/publications/p1/assets/index.html", backend, immutable},
      {"not a url", backend, "private artifact URL is invalid"},
      {good, "::", "configured Orvex backend URL is invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_failure(c.url, c.backend, " "), c.message) << c.url;
}

TEST(SharedBundle, FetchesWithTheKeyNoRedirectAndTheViewerLimit) {
  test::HttpServer host;
  const std::string base = "/artifacts/v1/publications/p1/assets/";
  const std::string url = host.url(base + "index.html");
  const std::uint64_t limit = kViewerLimitBytes;

  // Exactly 64 MiB is read; data.json is then missing.
  host.on("GET", base + "receipt.json", test::Reply::text(200, std::string(limit, 'x')));
  // A complaint about data.json proves that the receipt was requested first and passed the limit,
  // and that its contents are not parsed before data.json is fetched.
  EXPECT_EQ(open_failure(url, host.base_url(), "key-1"), "fetch private data.json failed (404 Not Found)");
  EXPECT_EQ(host.requests().at(0).header("authorization"), "Bearer key-1");

  // One byte over the limit is enough, and the failure now names the receipt instead of data.json.
  host.on("GET", base + "receipt.json", test::Reply::text(200, std::string(limit + 1, 'x')));
  EXPECT_EQ(open_failure(url, host.base_url(), "key-1"), "private receipt.json exceeds the 64 MiB viewer limit");

  // A redirect is not followed, so the key never travels elsewhere.
  host.on("GET", base + "receipt.json", test::Reply::redirect(302, host.url("/elsewhere")));
  EXPECT_EQ(open_failure(url, host.base_url(), "key-1"), "fetch private receipt.json failed (302 Found)");
  // Looks through the requests of all three attempts, not just the last.
  for (const auto& r : host.requests()) EXPECT_NE(r.path, "/elsewhere");
}

TEST(SharedBundle, CommandNeedsASignedInUser) {
  test::TempRoots roots;
  // open_shared is given no key and finds none under the temporary roots. The capital "O" tells
  // this refusal from the one in open_shared_url, which starts in lower case.
  EXPECT_EQ(test::failure_message(
                [] { open_shared("https://api.orvex.dev/artifacts/v1/publications/p/assets/index.html"); }),
            "Opening a private shared visual requires a signed-in Orvex account");
}

}  // namespace
}  // namespace orvex::artifacts
