#include "session/runtime_target.h"

#include "core/error.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/json_reader.h"

namespace orvex::session {
namespace {

constexpr std::string_view kCodexOauth = "openai-codex-oauth";

/// Nothing for an absent or null member, the text of a string, else the compact JSON text of
/// the value (5 gives "5", true gives "true").
std::optional<std::string> optional_string(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return json::dump_compact(*it);
}

const json::RecordSpec<VantelBinding>& vantel_binding_spec() {
  using B = VantelBinding;
  static const json::RecordSpec<B> spec = json::RecordSpec<B>("VantelBinding")
                                              .defaulted("factoryId", &B::factory_id)
                                              .defaulted("projectId", &B::project_id)
                                              .defaulted("effortId", &B::effort_id)
                                              .defaulted("runId", &B::run_id);
  return spec;
}

LocalTarget read_local(const nlohmann::json& object) {
  return LocalTarget{json::text_member(object, "model").value_or(std::string(kDefaultLocalModel)),
                     optional_string(object, "adapter")};
}

RuntimeTarget read_remote(const nlohmann::json& object) {
  std::string provider = json::text_member(object, "provider").value_or("openrouter");
  std::optional<std::string> model = json::text_member(object, "model");
  if (!model) throw Error("RuntimeTarget.model is required for remote/cloud");
  std::optional<std::string> adapter = optional_string(object, "adapter");
  if (!adapter && provider == kCodexOauth) adapter = std::string(kCodexOauth);
  if (provider == "orvex-cloud") return CloudTarget{std::move(*model), std::move(adapter)};
  return RemoteTarget{std::move(*model), std::move(adapter)};
}

CloudTarget read_cloud(const nlohmann::json& object) {
  std::optional<std::string> model = json::text_member(object, "model");
  if (!model) throw Error("RuntimeTarget.model is required for cloud");
  return CloudTarget{std::move(*model), optional_string(object, "adapter")};
}

VantelTarget read_vantel(const nlohmann::json& object) {
  std::optional<std::string> mode_text = json::text_member(object, "mode");
  if (!mode_text) throw Error("RuntimeTarget.mode is required for vantel");
  std::optional<VantelMode> mode = parse_vantel_mode(*mode_text);
  if (!mode) throw Error("invalid Vantel mode: " + *mode_text);
  VantelTarget target{*mode, std::nullopt};
  auto binding = object.find("binding");
  if (binding != object.end() && !binding->is_null()) {
    try {
      target.binding = vantel_binding_spec().read(*binding);
    } catch (const Error& e) {
      throw Error("invalid Vantel binding: " + e.message());
    }
  }
  return target;
}

nlohmann::json model_value(std::string_view kind, const std::string& model, const std::optional<std::string>& adapter) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = kind;
  out["model"] = model;
  out["adapter"] = adapter ? nlohmann::json(*adapter) : nlohmann::json();
  return out;
}

nlohmann::json binding_value(const VantelBinding& binding) {
  nlohmann::json out = nlohmann::json::object();
  if (binding.factory_id) out["factoryId"] = *binding.factory_id;
  if (binding.project_id) out["projectId"] = *binding.project_id;
  if (binding.effort_id) out["effortId"] = *binding.effort_id;
  if (binding.run_id) out["runId"] = *binding.run_id;
  return out;
}

}  // namespace

std::string_view vantel_mode_text(VantelMode mode) { return mode == VantelMode::Sync ? "sync" : "async"; }

std::optional<VantelMode> parse_vantel_mode(std::string_view text) {
  if (text == "sync") return VantelMode::Sync;
  if (text == "async") return VantelMode::Async;
  return std::nullopt;
}

RuntimeTarget parse_runtime_target_value(const nlohmann::json& value) {
  if (!value.is_object()) throw Error("RuntimeTarget must be a JSON object");
  std::optional<std::string> kind = json::text_member(value, "kind");
  if (!kind) throw Error("RuntimeTarget.kind is required");
  if (*kind == "local" || *kind == "codex") return read_local(value);
  if (*kind == "remote") return read_remote(value);
  if (*kind == "cloud") return read_cloud(value);
  if (*kind == "vantel") return read_vantel(value);
  throw Error("unknown RuntimeTarget.kind: " + *kind);
}

std::string_view RuntimeTarget::kind_word() const {
  struct Word {
    std::string_view operator()(const LocalTarget&) const { return "local"; }
    std::string_view operator()(const RemoteTarget&) const { return "remote"; }
    std::string_view operator()(const CloudTarget&) const { return "cloud"; }
    std::string_view operator()(const VantelTarget&) const { return "vantel"; }
  };
  return std::visit(Word{}, value_);
}

RuntimeTarget RuntimeTarget::from_json_value(const nlohmann::json& value) { return parse_runtime_target_value(value); }

RuntimeTarget RuntimeTarget::from_json_value_lenient(const nlohmann::json& value) noexcept {
  try {
    return from_json_value(value);
  } catch (...) {
    return RuntimeTarget();
  }
}

RuntimeTarget RuntimeTarget::from_codex_provider(std::string_view provider, std::string_view model) {
  if (provider == "orvex-cloud") return CloudTarget{std::string(model), std::nullopt};
  if (provider == "local-devure") return LocalTarget{std::string(kDefaultLocalModel), std::nullopt};
  if (provider == kCodexOauth) return RemoteTarget{std::string(model), std::string(kCodexOauth)};
  return RemoteTarget{std::string(model), std::nullopt};
}

nlohmann::json RuntimeTarget::to_json_value() const {
  struct Writer {
    nlohmann::json operator()(const LocalTarget& t) const { return model_value("local", t.model, t.adapter); }
    nlohmann::json operator()(const RemoteTarget& t) const {
      nlohmann::json out = model_value("remote", t.model, t.adapter);
      out["provider"] = t.adapter == kCodexOauth ? kCodexOauth : "openrouter";
      return out;
    }
    nlohmann::json operator()(const CloudTarget& t) const { return model_value("cloud", t.model, t.adapter); }
    nlohmann::json operator()(const VantelTarget& t) const {
      nlohmann::json out = nlohmann::json::object();
      out["kind"] = "vantel";
      out["mode"] = vantel_mode_text(t.mode);
      if (t.binding) out["binding"] = binding_value(*t.binding);
      return out;
    }
  };
  return std::visit(Writer{}, value_);
}

}  // namespace orvex::session
