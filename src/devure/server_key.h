// The key that the local inference server requires as a bearer token. It is generated once and
// kept in "api_key" in the Devure home folder (mode 0600); ORVEX_DEVURE_API_KEY in the
// application's environment overrides it without being stored. The key is never put into the
// application's own environment, so that no child process (terminal shells, tools, the agent)
// inherits it; the daemon is handed it explicitly, and the agent through its provider settings.
#pragma once

#include <optional>
#include <string>

namespace orvex::devure {

/// ORVEX_DEVURE_API_KEY trimmed, when it is set, valid UTF-8 and not blank.
std::optional<std::string> api_key_from_environment();

/// The server key: the environment's (nothing written); else the trimmed content of "api_key"
/// when it is not blank (the file narrowed to mode 0600); else a new key, "orvex-local-" and 48
/// lower-case hex digits from the system's secure generator, written with a line feed to
/// "api_key" (mode 0600, replacing any earlier file). Creates the Devure home folder. Throws
/// the file system's error.
std::string load_or_create_api_key();

}  // namespace orvex::devure
