// Where the speech-to-text runtime keeps its files: the speech home with the managed Python
// environment, and the models folder with one folder per model, the completion markers and the
// selection file. Everything lies under the user's home folder (shared by every instance) unless
// the environment moves it, and is read from the environment at each call.
#pragma once

#include <filesystem>
#include <string>

namespace orvex::whisper {

/// ORVEX_WHISPER_HOME taken literally (even when empty), else ".orvex-desktop/whisper" under
/// the user's home folder (a relative path when no home folder is known).
std::filesystem::path whisper_home();
/// The managed environment, ".venv" in the speech home.
std::filesystem::path managed_env();
/// The managed interpreter, ".venv/bin/python" in the speech home.
std::filesystem::path managed_python();
/// ORVEX_WHISPER_MODELS_DIR taken literally, else ".orvex-desktop/models/whisper" under the
/// user's home folder (a relative path when no home folder is known).
std::filesystem::path models_root();

/// A path as text for messages and records, bytes that are not UTF-8 replaced.
std::string display(const std::filesystem::path& path);

}  // namespace orvex::whisper
