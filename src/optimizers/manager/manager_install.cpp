// Installation of one runtime version: staging folder, live (uv) or fixture materialization,
// signed distribution files, offline proofs, verification, activation by rename, retained
// template packages and selection.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/digest.h"
#include "core/error.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/private_files.h"
#include "core/text.h"
#include "instance/withheld.h"
#include "optimizers/manager/manager.h"

namespace orvex::optimizers::manager {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultVersion = "0.2.14";
constexpr std::string_view kDevVersion = "0.2.9.dev20260814";
// The host of the public package index that uv downloads from by default.
constexpr std::string_view kNetworkHost = "pypi.org";

bool fixture_install() { return hook_on("ORVEX_OPTIMIZER_FIXTURE_INSTALL") && !hook_on("ORVEX_OPTIMIZER_LIVE_INSTALL"); }
bool interrupt_install() { return hook_on("ORVEX_OPTIMIZER_INTERRUPT_INSTALL"); }

void write_text(const fs::path& path, std::string_view text) { write_file_atomic(path, text, kSecretFileMode); }

// The owner's alone, like everything in the optimizer home.
void make_executable(const fs::path& path) {
  if (::chmod(path.c_str(), 0700) != 0) throw os_error(errno);
}

std::vector<WheelArtifact> collect_wheel_artifacts(const fs::path& wheels_dir) {
  std::vector<WheelArtifact> artifacts;
  std::error_code ec;
  fs::directory_iterator it(wheels_dir, ec);
  if (ec) throw Error(ec.message()).context("read optimizer wheelhouse");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error(ec.message());
    std::error_code type_error;
    if (!it->is_regular_file(type_error) || it->path().extension() != ".whl") continue;
    artifacts.push_back(with_context("hash optimizer wheel " + it->path().string(), [&] { return hash_wheel(it->path()); }));
  }
  if (ec) throw Error(ec.message());
  std::stable_sort(artifacts.begin(), artifacts.end(),
                   [](const WheelArtifact& a, const WheelArtifact& b) { return a.file_name < b.file_name; });
  if (artifacts.empty()) throw Error("optimizer wheelhouse is empty");
  return artifacts;
}

}  // namespace

void strip_secret_environment(SpawnOptions& options) {
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view pair(*entry);
    std::string name(pair.substr(0, pair.find('=')));
    // The application's own secret rule, widened to any token: a runtime child needs none.
    if (instance::is_secret_variable(name) || name.ends_with("_TOKEN")) options.unset_env(name);
  }
}

void keep_runtime_tree_unwritten(SpawnOptions& options) { options.set_env("PYTHONDONTWRITEBYTECODE", "1"); }

OptimizerSidecarInstallSpec catalog_spec(const std::string& version) {
  OptimizerSidecarInstallSpec spec;
  spec.version = version;
  spec.algorithm_id = "gepa";
  spec.algorithm_version = "orvex-optimizers-" + version;
  spec.recipe_schema_version = "gepa.recipe.v1";
  spec.templates = {"optimizer.gepa.live.v1", "optimizer.run.v1"};
  spec.payload = nlohmann::json{
      {"sidecarVersion", version},
      {"algorithms", nlohmann::json::array({{{"id", "gepa"}, {"version", spec.algorithm_version}}})},
      {"recipeSchemaVersion", spec.recipe_schema_version},
      {"templates", spec.templates},
      {"health", true},
      {"cancellation", true},
      {"eventReplay", true},
  };
  return spec;
}

OptimizerSidecarVersion OptimizerManager::install_version(const std::optional<std::string>& requested) {
  std::string version = requested.value_or(std::string(kDefaultVersion));
  if (version != kDefaultVersion && version != kDevVersion) {
    throw Error("unknown optimizer sidecar version `" + version + "`");
  }
  return install_spec(catalog_spec(version));
}

OptimizerSidecarVersion OptimizerManager::install_spec(OptimizerSidecarInstallSpec spec) {
  // One change of the runtime at a time, counted once it is done (or has failed).
  std::lock_guard lifecycle(lifecycle_lock_);
  validate_version_id(spec.version);
  check_runtime_floor(spec.version);
  make_private_home();
  // Not used, but a selection that exists and cannot be read stops the installation here.
  (void)read_selected_version(home_);
  const fs::path staging = home_ / "versions" / (".staging-" + spec.version + "-" + uuid_v4_simple());
  with_context("create optimizer staging " + staging.string(), [&] { create_private_folders(staging); });

  OptimizerSidecarVersion verified;
  try {
    verified = materialize_verified_distribution(staging, spec);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    throw;
  }
  if (interrupt_install()) throw Error("install interrupted before activation");

  const fs::path final_dir = home_ / "versions" / spec.version;
  with_context("replace optimizer version directory " + final_dir.string(), [&] {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(final_dir, ec))) fs::remove_all(final_dir);
  });
  with_context("activate optimizer version " + final_dir.string(), [&] { fs::rename(staging, final_dir); });

  for (const std::string& template_id : spec.templates) {
    fs::path dir = template_package_dir(home_, template_id, spec.version);
    create_private_folders(dir);
    nlohmann::json package{{"templateId", template_id},
                           {"sidecarVersion", spec.version},
                           {"digest", verified.digest},
                           {"retained", true}};
    write_text(dir / "package.json", json::dump_pretty(package));
  }
  // uv and the proofs wrote with whatever umask the application has.
  narrow_tree_to_owner(home_);
  return select_version(spec.version);
}

OptimizerSidecarVersion OptimizerManager::materialize_verified_distribution(const fs::path& version_dir,
                                                                            const OptimizerSidecarInstallSpec& spec) {
  if (hook_on("ORVEX_OPTIMIZER_FORCE_DIGEST_MISMATCH")) {
    write_text(version_dir / "payload.json", "tampered");
    write_text(version_dir / "wheelhouse-manifest.json", wheelhouse_text(WheelhouseManifest{}));
    nlohmann::json manifest{{"digest", "deadbeef"}, {"signature", "invalid"}, {"version", spec.version}};
    write_text(version_dir / "manifest.json", json::dump_pretty(manifest));
    return load_verified_manifest(home_, version_dir);
  }
  const std::string payload = with_context("encode sidecar payload", [&] { return json::dump_compact(spec.payload); });

  std::vector<WheelArtifact> artifacts;
  const fs::path runtime_dir = version_dir / "runtime";
  if (fixture_install()) {
    create_private_folders(runtime_dir / "bin");
    const fs::path script = runtime_dir / "bin" / "orvex-optimizers";
    write_text(script, fixture_script_text(spec.version));
    make_executable(script);
  } else {
    const std::string uv = resolve_uv().string();
    const fs::path wheels = version_dir / "wheels";
    create_private_folders(wheels);
    const std::string requirement = "orvex-optimizers==" + spec.version;
    run_step({uv, "venv", "--clear", runtime_dir.string()}, "create optimizer runtime venv",
             "failed to create optimizer runtime venv");
    run_step({uv, "run", "--no-project", "--with", "pip", "python", "-m", "pip", "download", "--only-binary=:all:", "-d",
              wheels.string(), requirement},
             "download optimizer wheel", "failed to download " + requirement);
    artifacts = collect_wheel_artifacts(wheels);
    const std::string prefix = "orvex_optimizers-" + spec.version + "-";
    if (std::none_of(artifacts.begin(), artifacts.end(),
                     [&](const WheelArtifact& a) { return a.file_name.starts_with(prefix); })) {
      throw Error("optimizer wheelhouse omitted " + requirement);
    }
    run_step({uv, "pip", "install", "--prerelease=allow", "--offline", "--no-index", "--find-links", wheels.string(),
              "--python", (runtime_dir / "bin" / "python").string(), requirement},
             "install optimizer wheel offline", "failed to install " + requirement + " offline");
    const fs::path launcher = runtime_dir / "bin" / "orvex-optimizers";
    with_context("write relocatable orvex-optimizers launcher", [&] { write_text(launcher, launcher_text()); });
    with_context("mark relocatable orvex-optimizers launcher executable", [&] { make_executable(launcher); });
  }

  const std::string wheelhouse = wheelhouse_text(WheelhouseManifest{std::string(kWheelhouseSchema), artifacts});
  write_text(version_dir / "wheelhouse-manifest.json", wheelhouse);
  const std::string digest = distribution_digest(payload, wheelhouse);
  const std::string key = ensure_signing_key(home_);
  const std::string signature = sign_manifest(key, spec.version, digest);

  nlohmann::json manifest{
      {"version", spec.version},
      {"digest", digest},
      {"signature", signature},
      {"algorithmId", spec.algorithm_id},
      {"algorithmVersion", spec.algorithm_version},
      {"recipeSchemaVersion", spec.recipe_schema_version},
      {"templates", spec.templates},
      {"package", kPackageName},
      {"publisher", "Orvex Laboratories"},
      {"networkHost", kNetworkHost},
      // The platform the application was built for.
      {"platform", "linux"},
      {"forgewayCompat", "0.4.0"},
  };
  nlohmann::json lock{{"package", kPackageName},
                      {"version", spec.version},
                      {"digest", "sha256:" + digest},
                      {"offline", true},
                      {"wheelhouseManifest", "wheelhouse-manifest.json"},
                      {"artifacts", json::to_value(artifacts_json(artifacts))}};
  write_text(version_dir / "payload.json", payload);
  write_text(version_dir / "manifest.json", json::dump_pretty(manifest));
  write_text(version_dir / "package-lock.json", json::dump_pretty(lock));
  create_private_folders(version_dir / "templates");
  for (const std::string& template_id : spec.templates) {
    nlohmann::json record{{"templateId", template_id}, {"sidecarVersion", spec.version}, {"digest", "sha256:" + digest}};
    write_text(version_dir / "templates" / (template_id + ".json"), json::dump_pretty(record));
  }

  prove_offline_version(version_dir, spec);
  // What runs is the runtime tree as proved here; every start checks it against this record.
  record_runtime_tree(home_, version_dir, spec.version);
  return load_verified_manifest(home_, version_dir);
}

void OptimizerManager::prove_offline_version(const fs::path& version_dir, const OptimizerSidecarInstallSpec& spec) {
  const fs::path executable = version_dir / "runtime" / "bin" / "orvex-optimizers";
  std::error_code ec;
  if (!fs::is_regular_file(executable, ec)) throw Error("optimizer runtime omitted orvex-optimizers executable");
  if (fixture_install()) {
    RunOutput out = run_proof({executable.string(), "--version"}, {}, "prove fixture optimizer runtime");
    if (!out.status.success() || utf8_lossy(out.out).find(spec.version) == std::string::npos) {
      throw Error("fixture optimizer runtime did not identify " + spec.version);
    }
    return;
  }
  const fs::path python = version_dir / "runtime" / "bin" / "python";
  if (!fs::is_regular_file(python, ec)) throw Error("optimizer runtime omitted its Python executable");
  const std::vector<std::pair<std::string, std::string>> offline{{"UV_OFFLINE", "1"}, {"UV_NO_NETWORK", "1"}};
  RunOutput metadata = run_proof(
      {python.string(), "-c",
       "import importlib.metadata as m; import orvex_optimizers; print(m.version('orvex-optimizers'))"},
      offline, "prove installed orvex-optimizers metadata offline");
  if (!metadata.status.success()) throw Error("installed orvex-optimizers import failed offline");
  if (trim(utf8_lossy(metadata.out)) != spec.version) {
    throw Error("installed orvex-optimizers metadata did not identify " + spec.version);
  }
  RunOutput help = run_proof({executable.string(), "--help"}, offline, "prove installed orvex-optimizers CLI offline");
  if (!help.status.success()) throw Error("installed orvex-optimizers CLI failed offline");
}

void OptimizerManager::run_step(const std::vector<std::string>& argv, const std::string& start_context,
                                const std::string& failure) const {
  SpawnOptions options;
  options.std_in = Stdio::inherit();
  strip_secret_environment(options);
  Child child = with_context(start_context, [&] { return spawn(argv, options); });
  std::optional<ExitStatus> status =
      child.wait_until(std::chrono::steady_clock::now() + options_.child_time_limit);
  if (!status) {
    child.terminate();
    throw Error(failure).caused_by(Error("no exit within " + std::to_string(options_.child_time_limit.count()) + " ms"));
  }
  if (!status->success()) throw Error(failure);
}

RunOutput OptimizerManager::run_proof(const std::vector<std::string>& argv,
                                      const std::vector<std::pair<std::string, std::string>>& env,
                                      const std::string& start_context) const {
  SpawnOptions options;
  strip_secret_environment(options);
  keep_runtime_tree_unwritten(options);
  for (const auto& [name, value] : env) options.set_env(name, value);
  return with_context(start_context, [&] { return run_to_completion(argv, options, options_.child_time_limit); });
}

}  // namespace orvex::optimizers::manager
