// Stand-ins for the hosted artifact service on 127.0.0.1, speaking its wire protocol. Both sides
// of the service publish the same way: prepare answers with one upload target per declared
// member, each PUT is checked against its required headers and declared digest, and finalize
// publishes what was uploaded. FakeArtifactHost is the visual seals' side (published files served
// back under /artifacts/v1/publications/<id>/assets/); FakeReportHost the reports' side (the
// publication document under /reports/v1/publications/pub_r1 names the asset root, and promote /
// unpublish answer for that publication). The service's own choices (ids, upload URLs, which
// members it wants) are fixed here. Tests bend the answers through the hooks, set before the first
// request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "support/http_server.h"

namespace orvex::test {

/// What both sides share: the bookkeeping of one publication and its prepare, PUT and finalize.
class PublicationHost {
 public:
  virtual ~PublicationHost() { stop_serving(); }

  std::string backend_url() const { return server_->base_url(); }
  HttpServer& server() { return *server_; }
  /// The requests received, or those whose method is `method`.
  std::vector<RecordedRequest> requests(const std::string& method = "") const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_->requests()) {
      if (method.empty() || r.method == method) out.push_back(r);
    }
    return out;
  }

  /// Changes the prepare answer before it is sent.
  std::function<void(nlohmann::json& plan)> tweak_plan;
  /// Replaces the answer to prepare.
  std::optional<Reply> prepare_reply;
  /// Replaces the answer to every PUT.
  std::optional<Reply> put_reply;
  /// Changes the finalize answer before it is sent.
  std::function<void(nlohmann::json& committed)> tweak_committed;

  /// The published bytes of a member, once finalized.
  std::optional<std::string> published(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = published_.find(name);
    return it == published_.end() ? std::nullopt : std::optional(it->second);
  }
  /// Replaces a published member's bytes.
  void tamper(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    published_[name] = std::move(bytes);
  }

 protected:
  static constexpr const char* kMembers[] = {"data.json", "index.html", "receipt.json"};

  /// `api_key` is the key every keyed request must carry as its bearer.
  explicit PublicationHost(std::string api_key) : api_key_(std::move(api_key)) {}

  /// Answers prepare and finalize at these paths and every member's PUT at upload_path(member).
  void serve_publishing(const std::string& prepare_path, const std::string& finalize_path) {
    server_->on("POST", prepare_path, [this](const RecordedRequest& r) { return prepare(r); });
    server_->on("POST", finalize_path, [this](const RecordedRequest& r) { return finalize(r); });
    for (const char* name : kMembers) {
      server_->on("PUT", upload_path(name), [this, name](const RecordedRequest& r) { return upload(name, r); });
    }
  }

  /// The side's own choices: its upload paths, the fixed members of its plan and of its
  /// committed answer, and the headers a member's PUT must carry.
  virtual std::string upload_path(const std::string& name) const = 0;
  virtual nlohmann::json plan_head() const = 0;
  virtual nlohmann::json committed_head() const = 0;
  virtual nlohmann::json required_headers(const nlohmann::json& object) const = 0;

  bool authorized(const RecordedRequest& r) const { return r.header("authorization") == "Bearer " + api_key_; }

  /// Stops the server, so that no request reaches a side's members while they are destroyed.
  void stop_serving() { server_.reset(); }

  std::unique_ptr<HttpServer> server_ = std::make_unique<HttpServer>();
  mutable std::mutex mutex_;

 private:
  Reply prepare(const RecordedRequest& r) {
    if (prepare_reply) return *prepare_reply;
    if (!authorized(r)) return Reply::json(401, R"({"error":"unauthorized"})");
    const nlohmann::json body = nlohmann::json::parse(r.body);
    nlohmann::json plan = plan_head();
    plan["manifest_digest"] = sha256_hex(body.dump());
    plan["upload_targets"] = nlohmann::json::array();
    {
      std::lock_guard lock(mutex_);
      manifest_ = plan["manifest_digest"];
      for (const auto& object : body.at("objects")) {
        const std::string name = object.at("logical_path");
        declared_[name] = object.at("digest_sha256");
        plan["upload_targets"].push_back({{"logical_path", name},
                                          {"digest_sha256", object.at("digest_sha256")},
                                          {"upload_url", server_->url(upload_path(name))},
                                          {"required_headers", required_headers(object)}});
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
    nlohmann::json committed = committed_head();
    {
      std::lock_guard lock(mutex_);
      published_ = uploaded_;
      committed["manifest_digest"] = manifest_;
    }
    if (tweak_committed) tweak_committed(committed);
    return Reply::json(200, committed.dump());
  }

  std::string api_key_;
  std::map<std::string, std::string> declared_;
  std::map<std::string, std::string> uploaded_;
  std::map<std::string, std::string> published_;
  std::string manifest_;
};

/// The visual seals' side of the hosted artifact service.
class FakeArtifactHost final : public PublicationHost {
 public:
  static constexpr const char* kPublication = "pub_1";

  explicit FakeArtifactHost(std::string api_key = "key-1") : PublicationHost(std::move(api_key)) {
    serve_publishing("/artifacts/v1/forgeway/prepare", std::string("/artifacts/v1/forgeway/") + kPublication + "/finalize");
    for (const char* name : kMembers) {
      server_->on("GET", std::string("/artifacts/v1/publications/") + kPublication + "/assets/" + name,
                 [this, name](const RecordedRequest& r) { return serve(name, r); });
    }
  }

 private:
  std::string upload_path(const std::string& name) const override {
    return std::string("/uploads/") + kPublication + "/" + name;
  }
  nlohmann::json plan_head() const override {
    return {{"publication_id", kPublication}, {"collection_id", "col_1"}, {"revision", 1}, {"expires_at", "ignored"}};
  }
  nlohmann::json committed_head() const override {
    return {{"publication_id", kPublication},
            {"collection_id", "col_1"},
            {"revision", 1},
            {"state", "committed"},
            {"committed_url", std::string("/artifacts/v1/publications/") + kPublication + "/assets/index.html"}};
  }
  nlohmann::json required_headers(const nlohmann::json& object) const override {
    return {{"Content-Type", object.at("media_type")},
            {"X-Upload-Token", "tok-" + object.at("logical_path").get<std::string>()}};
  }

  Reply serve(const std::string& name, const RecordedRequest& r) {
    if (!authorized(r)) return Reply::text(401, "unauthorized");
    const std::optional<std::string> bytes = published(name);
    if (!bytes) return Reply::text(404, "not published");
    return Reply::text(200, *bytes);
  }
};

/// The reports' side of the hosted artifact service.
class FakeReportHost final : public PublicationHost {
 public:
  static constexpr const char* kPublication = "pub_r1";
  static constexpr const char* kKey = "key-r";

  FakeReportHost() : PublicationHost(kKey) {
    serve_publishing("/artifacts/v1/forgeway/reports/prepare",
                     std::string("/artifacts/v1/forgeway/reports/") + kPublication + "/finalize");
    server_->on("GET", publication_path(), [this](const RecordedRequest& r) {
      if (!authorized(r)) return Reply::text(401, "unauthorized");
      return Reply::json(200, nlohmann::json{{"asset_root", asset_root}}.dump());
    });
    for (const char* name : kMembers) {
      server_->on("GET", publication_path() + "/assets/" + name, [this, name](const RecordedRequest& r) {
        if (!authorized(r)) return Reply::text(401, "unauthorized");
        const std::optional<std::string> bytes = published(name);
        return bytes ? Reply::text(200, *bytes) : Reply::text(404, "not published");
      });
    }
    const std::string promote = std::string("/artifacts/v1/forgeway/reports/") + kPublication + "/promote";
    server_->on("POST", promote, [this](const RecordedRequest& r) { return promotion(r, "published"); });
    server_->on("DELETE", promote, [this](const RecordedRequest& r) { return promotion(r, "unpublished"); });
  }

  ~FakeReportHost() override { stop_serving(); }

  static std::string publication_path() { return std::string("/reports/v1/publications/") + kPublication; }

  std::function<void(nlohmann::json& answer)> tweak_promotion;
  std::optional<Reply> promotion_reply;
  /// What the publication document names as its asset root.
  std::string asset_root = publication_path() + "/assets/";

 private:
  std::string upload_path(const std::string& name) const override { return "/uploads/" + name; }
  nlohmann::json plan_head() const override {
    return {{"publication_id", kPublication}, {"collection_id", "col_r"}, {"revision", 3}};
  }
  nlohmann::json committed_head() const override {
    return {{"publication_id", kPublication},
            {"collection_id", "col_r"},
            {"revision", 3},
            {"status", "committed"},
            {"committed_url", publication_path()}};
  }
  nlohmann::json required_headers(const nlohmann::json& object) const override {
    return {{"X-Upload-Token", "tok-" + object.at("logical_path").get<std::string>()}};
  }

  Reply promotion(const RecordedRequest& r, const char* status) {
    if (promotion_reply) return *promotion_reply;
    if (!authorized(r)) return Reply::json(401, R"({"error":"unauthorized"})");
    std::string slug = "was-public";
    if (!r.body.empty()) slug = nlohmann::json::parse(r.body).value("slug", "");
    nlohmann::json answer = {{"publication_id", kPublication},
                             {"slug", slug},
                             {"status", status},
                             {"public_url", server_->url("/r/" + slug)}};
    if (tweak_promotion) tweak_promotion(answer);
    return Reply::json(200, answer.dump());
  }
};

}  // namespace orvex::test
