// A stand-in for the hosted artifact service's report side on 127.0.0.1, speaking its wire
// protocol: prepare answers with one upload target per declared member, each PUT is checked
// against its required headers and declared digest, finalize publishes what was uploaded under
// /reports/v1/publications/pub_r1 (whose document names the asset root), and promote / unpublish
// answer for that publication. Tests bend the answers through the hooks, set before the first
// request.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/content_store.h"
#include "core/digest.h"
#include "support/http_server.h"

namespace orvex::test {

// Plays a report service on an in-process HTTP server and keeps what it was told in maps behind
// one mutex. Data moves one way: prepare notes the digest declared for each member, upload accepts
// only bytes that match it, and finalize copies the accepted bytes into the published set that the
// asset GETs read. Promotion is answered without consulting that state, so a test can try it
// alone. Hooks edit an answer just before it is sent, and tamper changes published bytes behind
// the client's back.
class FakeReportHost {
 public:
  static constexpr const char* kPublication = "pub_r1";
  // The bearer key that authorized expects, so the client under test has to be configured with it.
  static constexpr const char* kKey = "key-r";

  FakeReportHost() {
    // The handlers capture this. The mutex member makes the class impossible to copy or move, so
    // the pointer holds for the host's whole life.
    server_.on("POST", "/artifacts/v1/forgeway/reports/prepare", [this](const RecordedRequest& r) { return prepare(r); });
    server_.on("POST", std::string("/artifacts/v1/forgeway/reports/") + kPublication + "/finalize",
               [this](const RecordedRequest& r) { return finalize(r); });
    server_.on("GET", publication_path(), [this](const RecordedRequest& r) {
      if (!authorized(r)) return Reply::text(401, "unauthorized");
      return Reply::json(200, nlohmann::json{{"asset_root", asset_root}}.dump());
    });
    // Only these three names have routes. Prepare hands out an upload URL for whatever name is
    // declared, but a PUT to another one finds no handler here.
    for (const char* name : {"data.json", "index.html", "receipt.json"}) {
      server_.on("PUT", std::string("/uploads/") + name, [this, name](const RecordedRequest& r) { return upload(name, r); });
      server_.on("GET", publication_path() + "/assets/" + name, [this, name](const RecordedRequest& r) {
        if (!authorized(r)) return Reply::text(401, "unauthorized");
        std::lock_guard lock(mutex_);
        auto it = published_.find(name);
        // Answers 404 until finalize, or tamper, has put the member into the published set.
        return it == published_.end() ? Reply::text(404, "not published") : Reply::text(200, it->second);
      });
    }
    const std::string promote = std::string("/artifacts/v1/forgeway/reports/") + kPublication + "/promote";
    // Promoting and unpublishing share one path and differ in the method alone.
    server_.on("POST", promote, [this](const RecordedRequest& r) { return promotion(r, "published"); });
    server_.on("DELETE", promote, [this](const RecordedRequest& r) { return promotion(r, "unpublished"); });
  }

  std::string backend_url() const { return server_.base_url(); }
  HttpServer& server() { return server_; }
  std::vector<RecordedRequest> requests(const std::string& method = "") const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      // An empty method selects all recorded requests.
      if (method.empty() || r.method == method) out.push_back(r);
    }
    return out;
  }
  static std::string publication_path() { return std::string("/reports/v1/publications/") + kPublication; }

  // Runs after the digests are stored, so an edit changes what the client reads but not what
  // upload checks.
  std::function<void(nlohmann::json& plan)> tweak_plan;
  std::function<void(nlohmann::json& committed)> tweak_committed;
  std::function<void(nlohmann::json& answer)> tweak_promotion;
  // Replaces the answer to both promote and unpublish, and is returned before the key is even
  // checked.
  std::optional<Reply> promotion_reply;
  /// What the publication document names as its asset root.
  std::string asset_root = publication_path() + "/assets/";

  /// Replaces a published member's bytes.
  void tamper(const std::string& name, std::string bytes) {
    // Only the published bytes change; the digest declared for the member stays, so the two no
    // longer agree. A later finalize overwrites the change.
    std::lock_guard lock(mutex_);
    published_[name] = std::move(bytes);
  }

 private:
  // A request without the header compares unequal and is refused like one with a wrong key.
  bool authorized(const RecordedRequest& r) const { return r.header("authorization") == std::string("Bearer ") + kKey; }

  Reply prepare(const RecordedRequest& r) {
    if (!authorized(r)) return Reply::json(401, R"({"error":"unauthorized"})");
    const nlohmann::json body = nlohmann::json::parse(r.body);
    // The digest covers the parsed body written out again, not the raw bytes. nlohmann::json sorts
    // object keys, so spacing and key order in the request do not affect it.
    nlohmann::json plan = {{"publication_id", kPublication},
                           {"collection_id", "col_r"},
                           {"revision", 3},
                           {"manifest_digest", sha256_hex(body.dump())},
                           {"upload_targets", nlohmann::json::array()}};
    {
      // The enclosing block releases the lock before tweak_plan runs. A hook that calls tamper
      // would otherwise lock the same non-recursive mutex twice.
      std::lock_guard lock(mutex_);
      manifest_ = plan["manifest_digest"];
      for (const auto& object : body.at("objects")) {
        const std::string name = object.at("logical_path");
        declared_[name] = object.at("digest_sha256");
        // The token is derived from the name, for example tok-data.json for data.json, and upload
        // recomputes it in the same way.
        plan["upload_targets"].push_back({{"logical_path", name},
                                          {"digest_sha256", object.at("digest_sha256")},
                                          {"upload_url", server_.url("/uploads/" + name)},
                                          {"required_headers", {{"X-Upload-Token", "tok-" + name}}}});
      }
    }
    if (tweak_plan) tweak_plan(plan);
    return Reply::json(200, plan.dump());
  }

  Reply upload(const std::string& name, const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    // Carrying the bearer key is itself a reason for refusal: an upload has to identify itself by
    // the target's own token and nothing else.
    if (r.header("authorization") || r.header("x-upload-token") != "tok-" + name) return Reply::text(403, "forbidden");
    // A name that was never declared gets an empty entry from the map, which no digest equals, so
    // it ends in 422 as well.
    if (sha256_hex(r.body) != declared_[name]) return Reply::text(422, "digest mismatch");
    uploaded_[name] = r.body;
    return Reply::text(200, "");
  }

  Reply finalize(const RecordedRequest& r) {
    if (!authorized(r)) return Reply::json(401, R"({"error":"unauthorized"})");
    nlohmann::json committed = {{"publication_id", kPublication}, {"collection_id", "col_r"},
                                {"revision", 3},                  {"status", "committed"},
                                {"committed_url", publication_path()}};
    {
      std::lock_guard lock(mutex_);
      // Replaces the whole published set. A declared member that was not uploaded is simply
      // absent, and its asset GET answers 404.
      published_ = uploaded_;
      committed["manifest_digest"] = manifest_;
    }
    if (tweak_committed) tweak_committed(committed);
    return Reply::json(200, committed.dump());
  }

  Reply promotion(const RecordedRequest& r, const char* status) {
    if (promotion_reply) return *promotion_reply;
    if (!authorized(r)) return Reply::json(401, R"({"error":"unauthorized"})");
    // Stands in for the slug when the request has no body, so that an unpublish without one still
    // names a slug and a public URL.
    std::string slug = "was-public";
    if (!r.body.empty()) slug = nlohmann::json::parse(r.body).value("slug", "");
    nlohmann::json answer = {{"publication_id", kPublication},
                             {"slug", slug},
                             {"status", status},
                             {"public_url", server_.url("/r/" + slug)}};
    if (tweak_promotion) tweak_promotion(answer);
    return Reply::json(200, answer.dump());
  }

  HttpServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> declared_;
  std::map<std::string, std::string> uploaded_;
  std::map<std::string, std::string> published_;
  std::string manifest_;
};

}  // namespace orvex::test
