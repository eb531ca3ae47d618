// The managed Python environment of the speech runtime: a private virtual environment in the
// speech home, created from a bootstrap interpreter and provisioned with mlx-whisper and the
// Hugging Face hub client the first time a model is downloaded. Calls wait for their child
// processes on the calling thread.
#pragma once

#include <filesystem>

namespace orvex::whisper {

/// Runs `python --version`. Fails with "Whisper's managed Python environment at `{path}` could
/// not be started. Download a Whisper model to provision it again." when it cannot start, and
/// "Python interpreter `{path}` exited unsuccessfully" on a non-zero exit.
void validate_python(const std::filesystem::path& python);

/// Whether `python -c "import huggingface_hub, mlx_whisper"` exits 0.
bool deps_available(const std::filesystem::path& python);

/// The managed interpreter, creating the environment ("venv --clear") and installing its
/// packages with pip when its imports fail. The bootstrap interpreter is
/// ORVEX_WHISPER_BOOTSTRAP_PYTHON, else the local inference server's interpreter when it
/// exists, else ORVEX_PYTHON, else /usr/bin/python3; only that one is tried.
std::filesystem::path ensure_whisper_runtime();

}  // namespace orvex::whisper
