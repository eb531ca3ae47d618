/*
 * Supplies the Python interpreter of the speech runtime, building a private virtual environment
 * when the present one cannot import the needed packages. ensure_whisper_runtime drives it: probe,
 * choose and check a bootstrap interpreter, create the environment, install, probe again. Each
 * step blocks until its process ends, and a failed step throws, which stops the ones after it.
 */
#include "whisper/environment.h"

#include <system_error>

#include "core/error.h"
#include "core/process.h"
#include "core/text.h"
#include "devure/paths.h"
#include "instance/environment.h"
#include "whisper/paths.h"

namespace orvex::whisper {

namespace fs = std::filesystem;

namespace {

// With all three streams on null the child cannot wait for input or stall on a full pipe that
// nobody reads.
SpawnOptions quiet() {
  SpawnOptions options;
  options.std_in = Stdio::null();
  options.std_out = Stdio::null();
  options.std_err = Stdio::null();
  options.kill_on_drop = true;
  return options;
}

/// A failed step's standard error as its message shows it: decoded, trimmed, 500 characters.
std::string detail_of(const std::string& err) {
  std::string text = utf8_lossy(err);
  return std::string(take_scalars(trim(text), 500));
}

// The first match wins: the dedicated variable, the interpreter under devure's home if it is a
// regular file, the general variable, then the system path. Values from the variables are returned
// unchecked; the caller validates the choice.
fs::path bootstrap_python() {
  if (std::optional<std::string> value = instance::env_raw("ORVEX_WHISPER_BOOTSTRAP_PYTHON")) return *value;
  std::error_code ec;
  fs::path devure = devure::home() / ".venv" / "bin" / "python";
  if (fs::is_regular_file(devure, ec)) return devure;
  if (std::optional<std::string> value = instance::env_raw("ORVEX_PYTHON")) return *value;
  return "/usr/bin/python3";
}

/// Runs one provisioning step to its end, its output captured; fails with `start_failure` when it
/// cannot start and with "{exit_failure}: {detail}" when it exits non-zero.
void run_step(const std::vector<std::string>& argv, const std::string& start_failure, const std::string& exit_failure) {
  SpawnOptions options;
  options.std_in = Stdio::null();
  RunOptions run;
  run.output_cap = 1 << 20;
  RunOutput output;
  try {
    output = run_to_completion(argv, options, std::nullopt, run);
  } catch (Error& e) {
    throw std::move(e).context(start_failure);
  }
  if (!output.status.success()) throw Error(exit_failure + ": " + detail_of(output.err));
}

}  // namespace

void validate_python(const fs::path& python) {
  // The lambda lets the child be initialised in one expression while a failed start gets its own
  // message. Waiting happens outside it, so a non-zero exit is reported differently.
  Child child = [&] {
    try {
      return spawn({python.string(), "--version"}, quiet());
    } catch (Error& e) {
      throw std::move(e).context("Whisper's managed Python environment at `" + display(python) +
                                 "` could not be started. Download a Whisper model to provision it again.");
    }
  }();
  if (!child.wait().success()) throw Error("Python interpreter `" + display(python) + "` exited unsuccessfully");
}

// Tries the real imports, since an interpreter can exist without the packages. A missing
// interpreter makes spawn throw and also counts as false, which is how a first run reaches
// provisioning.
bool deps_available(const fs::path& python) {
  try {
    return spawn({python.string(), "-c", "import huggingface_hub, mlx_whisper"}, quiet()).wait().success();
  } catch (const Error&) {
    return false;
  }
}

fs::path ensure_whisper_runtime() {
  const fs::path python = managed_python();
  if (deps_available(python)) return python;

  const fs::path bootstrap = bootstrap_python();
  // Checked before anything is created, so an unusable Python leaves the disk untouched.
  try {
    validate_python(bootstrap);
  } catch (Error& e) {
    throw std::move(e).context("Whisper needs Python 3 to create its isolated runtime; `" + display(bootstrap) +
                               "` is unavailable");
  }
  std::error_code ec;
  fs::create_directories(whisper_home(), ec);
  // The error code is tested, not the return value, because create_directories also returns false
  // when the directory already exists.
  if (ec) throw Error(ec.message());

  // The --clear option empties an existing environment first, so remains of an interrupted attempt
  // cannot mix with the new one.
  run_step({bootstrap.string(), "-m", "venv", "--clear", managed_env().string()},
           "create the managed Whisper Python environment", "Failed to create Whisper's managed environment");
  // Runs pip through the new environment's interpreter, so the packages land there and not in the
  // bootstrap Python.
  run_step({python.string(), "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
            "huggingface-hub>=0.26,<2", "mlx-whisper==0.4.3"},
           "install dependencies into the managed Whisper environment",
           "Failed to provision Whisper's managed environment");
  // A successful pip exit does not prove that the packages load on this machine, so the import
  // probe is repeated before the path is handed out.
  if (!deps_available(python)) {
    throw Error("Whisper's managed environment was created, but its runtime could not be imported.");
  }
  return python;
}

}  // namespace orvex::whisper
