#include "devure/sidecar.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <thread>

#include "core/error.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "devure/models.h"
#include "devure/paths.h"
#include "instance/environment.h"

namespace orvex::devure {

namespace fs = std::filesystem;

namespace {

constexpr const char* kImportCheck =
    "import fastapi, huggingface_hub, uvicorn; assert fastapi and huggingface_hub and uvicorn";
constexpr std::chrono::milliseconds kTermGrace{5'000};
constexpr std::chrono::milliseconds kKillGrace{2'000};

fs::path pid_file() { return home() / "sidecar.pid"; }

void create_home() {
  fs::path folder = home();
  if (!folder.empty()) fs::create_directories(folder);
}

/// A value as one word for a POSIX shell: in single quotes, each quote written as '\''.
std::string shell_quoted(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

/// The pid file's text as a process id: trimmed, decimal, an optional leading "+".
std::uint32_t parse_pid(std::string_view text) {
  std::string_view digits = trim(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) throw Error("cannot parse integer from empty string");
  for (char c : digits) {
    if (c < '0' || c > '9') throw Error("invalid digit found in string");
  }
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) throw Error("number too large to fit in target type");
  return pid;
}

void remove_pid_file() {
  std::error_code ignored;
  fs::remove(pid_file(), ignored);
}

}  // namespace

DevureRuntimeState DevureRuntimeState::detect() {
  std::optional<fs::path> python = managed_python();
  if (!python) throw Error("Devure runtime discovery requires an operating-system home directory");
  DevureRuntimeState state;
  state.python = *python;
  std::error_code ec;
  if (!fs::is_regular_file(*python, ec)) return state;
  SpawnOptions options;
  options.std_in = Stdio::null();
  options.std_out = Stdio::null();
  options.std_err = Stdio::null();
  options.unset_env(kApiKeyVariable);
  state.kind = Kind::unusable;
  std::optional<Child> child;
  try {
    child.emplace(spawn({python->string(), "-c", kImportCheck}, options));
  } catch (const Error& e) {
    // The kit says "spawn {program}: {reason}"; the runtime's message wants the reason alone.
    std::string reason = e.message();
    std::string prefix = "spawn " + python->string() + ": ";
    if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    state.reason = "Forgeway could not start the authoritative Devure runtime `" + display(*python) + "`: " + reason;
    return state;
  }
  if (!child->wait().success()) {
    state.reason = "Devure runtime `" + display(*python) +
                   "` is missing required packages (fastapi, huggingface_hub, or uvicorn)";
    return state;
  }
  state.kind = Kind::ready;
  return state;
}

fs::path DevureRuntimeState::require_ready(const DevureRuntimeState& state) {
  const std::string python = display(state.python);
  switch (state.kind) {
    case Kind::ready: return state.python;
    case Kind::missing:
      throw Error("Devure runtime is missing at `" + python +
                  "`. Install the Forgeway-managed Devure runtime in Settings → Services; no alternate interpreter "
                  "will be used.");
    case Kind::unusable: break;
  }
  throw Error("Devure runtime at `" + python + "` is invalid: " + state.reason +
              ". Repair it in Settings → Services; no alternate interpreter will be used.");
}

void write_env_sh(const std::string& key, const std::string& base_url) {
  create_home();
  std::string model = selected_model_id();
  std::string backend = instance::env_text(kBackendVariable).value_or("auto");
  fs::path models = models_dir();
  std::string script;
  auto line = [&](std::string_view name, std::string_view value) {
    script += "export " + std::string(name) + "=" + shell_quoted(value) + "\n";
  };
  line("ORVEX_DEVURE_HOST", "127.0.0.1");
  line("ORVEX_DEVURE_BASE_URL", base_url);
  line("ORVEX_DEVURE_API_KEY", key);
  line("ORVEX_DEVURE_BACKEND", backend);
  line("ORVEX_DEVURE_DEFAULT_MODEL", model);
  line("ORVEX_DEVURE_MODELS_DIR", display(models));
  line("ORVEX_DEVURE_AUTO_LOAD", "1");
  // Expanded by the shell that reads the script: the managed runtime's folder, which the Devure
  // home folder setting does not move.
  script += "export PATH=\"$HOME/.orvex-desktop/devure/.venv/bin:$PATH\"\n";
  write_file_atomic(home() / "env.sh", script, kSecretFileMode);
}

void spawn_sidecar(const fs::path& resources_root, const std::string& key, const std::string& backend) {
  create_home();
  // The daemon writes its home, so what stands at the log's path may be anything: only a file of
  // the log's own is appended to (created 0666 before the umask).
  UniqueFd log_fd = open_file_for_writing(home() / "desktop-sidecar.log", Existing::append_each_write, 0666);
  fs::path python = DevureRuntimeState::require_ready(DevureRuntimeState::detect());

  fs::path daemon_dir = resources_root / "services" / "devure-daemon";
  SpawnOptions options;
  options.cwd = resources_root;
  options.std_in = Stdio::null();
  options.std_out = Stdio::fd(log_fd.get());
  options.std_err = Stdio::fd(log_fd.get());
  options.group = ProcessGroup::new_session;

  std::optional<std::string> python_path = instance::env_text("PYTHONPATH");
  options.set_env("PYTHONPATH", python_path ? daemon_dir.string() + ":" + *python_path : daemon_dir.string());
  options.set_env("ORVEX_DESKTOP_PARENT_PID", std::to_string(::getpid()));
  // The daemon runs in the resources root, so folders are handed over as absolute paths.
  fs::path models = fs::absolute(models_dir());
  std::string model;
  try {
    model = selected_model_id();
  } catch (const std::exception&) {
    model = default_model_id();
  }
  options.set_env("PYTHONDONTWRITEBYTECODE", "1");
  options.set_env("ORVEX_DEVURE_HOST", "127.0.0.1");
  options.set_env(kPortVariable, std::to_string(devure_port()));
  options.set_env(kApiKeyVariable, key);
  options.set_env(kBackendVariable, backend);
  options.set_env("ORVEX_DEVURE_DEFAULT_MODEL", model);
  options.set_env("ORVEX_DEVURE_AUTO_LOAD", "1");
  options.set_env("ORVEX_DEVURE_REQUIRE_AUTH", "1");
  options.set_env(kModelsDirVariable, models.string());
  options.set_env("ORVEX_DEVURE_DATA_DIR", fs::absolute(home()).string());
  for (const char* name : {"ORVEX_DEVURE_EXTERNAL_URL", "ORVEX_DEVURE_EXTERNAL_API_KEY",
                           "ORVEX_DEVURE_UPSTREAM_API_KEY", "ORVEX_DEVURE_UPSTREAM_HOST",
                           "ORVEX_DEVURE_UPSTREAM_PORT"}) {
    options.unset_env(name);
  }

  Child child =
      with_context("spawn Devure sidecar", [&] { return spawn({python.string(), "-m", "devure_daemon"}, options); });
  // The background reaper waits for it, so a daemon that ends never lingers as a zombie.
  pid_t pid = child.detach();
  write_file_atomic(pid_file(), std::to_string(pid));
}

std::string process_command_line(pid_t pid) {
  if (pid <= 0) return {};
  std::optional<std::string> raw;
  try {
    raw = read_file_if_exists("/proc/" + std::to_string(pid) + "/cmdline");
  } catch (const Error&) {
    return {};
  }
  if (!raw) return {};
  for (char& c : *raw) {
    if (c == '\0') c = ' ';
  }
  return utf8_lossy(trim_end(*raw));
}

bool stop_managed_sidecar() {
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(pid_file());
  } catch (const Error&) {
    return false;
  }
  if (!text) return false;
  std::uint32_t recorded = with_context("invalid Orvex-managed Devure sidecar pid", [&] { return parse_pid(*text); });
  pid_t pid = recorded <= static_cast<std::uint32_t>(INT_MAX) ? static_cast<pid_t>(recorded) : 0;
  // A process in the middle of an exec (the interpreter's launcher handing over to Python) shows
  // an empty command line for a moment: it is read again rather than taken for another program.
  std::string command = process_command_line(pid);
  for (int tries = 0; command.empty() && pid > 0 && ::kill(pid, 0) == 0 && tries < 200; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    command = process_command_line(pid);
  }
  if (command.find("devure_daemon") == std::string::npos) {
    remove_pid_file();  // the process is gone, or the id now names another program
    return false;
  }
  switch (stop_process_group(pid, kTermGrace, kKillGrace)) {
    case GroupStop::not_signalled:
      return false;
    case GroupStop::ended:
    case GroupStop::killed:
      remove_pid_file();
      return true;
    case GroupStop::survived:
      break;
  }
  throw Error("Orvex-managed Devure sidecar " + std::to_string(recorded) + " did not terminate after SIGKILL");
}

}  // namespace orvex::devure
