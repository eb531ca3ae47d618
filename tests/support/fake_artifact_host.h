// A stand-in for the hosted artifact service on 127.0.0.1, speaking its wire protocol: prepare
// answers with one upload target per declared member, each PUT is checked against its required
// headers and declared digest, finalize publishes what was uploaded, and the published files are
// served back under /artifacts/v1/publications/<id>/assets/. The service's own
// choices (ids, upload URLs, which members it wants) are fixed here. Tests bend the answers through the
// tweak hooks, set before the first request.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "support/http_server.h"

namespace orvex::test {

class FakeArtifactHost {
 public:
  static constexpr const char* kPublication = "pub_1";

  explicit FakeArtifactHost(std::string api_key = "key-1") : api_key_(std::move(api_key)) {
    server_.on("POST", "/artifacts/v1/forgeway/prepare", [this](const RecordedRequest& r) { return prepare(r); });
    server_.on("POST", std::string("/artifacts/v1/forgeway/") + kPublication + "/finalize",
               [this](const RecordedRequest& r) { return finalize(r); });
    for (const char* name : {"data.json", "index.html", "receipt.json"}) {
      server_.on("PUT", upload_path(name), [this, name](const RecordedRequest& r) { return upload(name, r); });
      server_.on("GET", std::string("/artifacts/v1/publications/") + kPublication + "/assets/" + name,
                 [this, name](const RecordedRequest& r) { return serve(name, r); });
    }
  }

  std::string backend_url() const { return server_.base_url(); }
  HttpServer& server() { return server_; }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  /// The requests whose method is `method`.
  std::vector<RecordedRequest> requests(const std::string& method) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  /// Changes the prepare answer before it is sent.
  std::function<void(nlohmann::json& plan)> tweak_plan;
  /// Replaces the answer to every PUT.
  std::optional<Reply> put_reply;
  /// Changes the finalize answer before it is sent.
  std::function<void(nlohmann::json& committed)> tweak_committed;
  /// Replaces the answer to prepare.
  std::optional<Reply> prepare_reply;

  /// The published bytes of a member, once finalized.
  std::optional<std::string> published(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = published_.find(name);
    return it == published_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  std::string upload_path(const std::string& name) const {
    return std::string("/uploads/") + kPublication + "/" + name;
  }

  bool authorized(const RecordedRequest& r) const { return r.header("authorization") == "Bearer " + api_key_; }

  Reply prepare(const RecordedRequest& r) {
    if (prepare_reply) return *prepare_reply;
    if (!authorized(r)) return Reply::json(401, R"({"error":"unauthorized"})");
    const nlohmann::json body = nlohmann::json::parse(r.body);
    nlohmann::json plan = {{"publication_id", kPublication},
                           {"collection_id", "col_1"},
                           {"revision", 1},
                           {"manifest_digest", sha256_hex(body.dump())},
                           {"expires_at", "ignored"},
                           {"upload_targets", nlohmann::json::array()}};
    {
      std::lock_guard lock(mutex_);
      manifest_ = plan["manifest_digest"];
      for (const auto& object : body.at("objects")) {
        const std::string name = object.at("logical_path");
        declared_[name] = object.at("digest_sha256");
        plan["upload_targets"].push_back(
            {{"logical_path", name},
             {"digest_sha256", object.at("digest_sha256")},
             {"upload_url", server_.url(upload_path(name))},
             {"required_headers", {{"Content-Type", object.at("media_type")}, {"X-Upload-Token", "tok-" + name}}}});
      }
    }
    if (tweak_plan) tweak_plan(plan);
    return Reply::json(200, plan.dump());
  }

  Reply upload(const std::string& name, const RecordedRequest& r) {
    if (put_reply) return *put_reply;
    std::lock_guard lock(mutex_);
    if (r.header("authorization") || r.header("x-upload-token") != "tok-" + name) return Reply::text(403, "forbidden");
    if (sha256_hex(r.body) != declared_[name]) return Reply::text(422, "digest mismatch");
    uploaded_[name] = r.body;
    return Reply::text(200, "");
  }

  Reply finalize(const RecordedRequest& r) {
    if (!authorized(r)) return Reply::json(401, R"({"error":"unauthorized"})");
    {
      std::lock_guard lock(mutex_);
      published_ = uploaded_;
    }
    nlohmann::json committed = {{"publication_id", kPublication},
                                {"collection_id", "col_1"},
                                {"revision", 1},
                                {"state", "committed"},
                                {"committed_url", std::string("/artifacts/v1/publications/") + kPublication +
                                                      "/assets/index.html"}};
    {
      std::lock_guard lock(mutex_);
      committed["manifest_digest"] = manifest_;
    }
    if (tweak_committed) tweak_committed(committed);
    return Reply::json(200, committed.dump());
  }

  Reply serve(const std::string& name, const RecordedRequest& r) {
    if (!authorized(r)) return Reply::text(401, "unauthorized");
    const std::optional<std::string> bytes = published(name);
    if (!bytes) return Reply::text(404, "not published");
    return Reply::text(200, *bytes);
  }

  std::string api_key_;
  HttpServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> declared_;
  std::map<std::string, std::string> uploaded_;
  std::map<std::string, std::string> published_;
  std::string manifest_;
};

}  // namespace orvex::test
