// How the visuals tool server asks the desktop application: one authenticated HTTP/1.1 request
// to the tool loopback server per call, the 2xx reply's JSON body as the result and every
// other outcome as a failure text. The connection file is located and read afresh each time.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/loopback_client.h"

namespace orvex::tools::visuals {

/// The connection file: ORVEX_VISUALS_IPC_FILE when set and valid UTF-8, else
/// "visuals-ipc.json" in the data root.
std::filesystem::path connection_file();

/// Sends `method` `path` with an optional JSON body (with any method, GET included) and returns
/// the body of a 2xx reply. A path that does not begin with "/" is sent as "/". Throws Error
/// whose message is the failure text:
///   "read visuals IPC {path}: {reason}"         the connection file cannot be read
///   the JSON reader's message                    the file is not a connection record
///   "invalid socket address syntax"              its "url" gives no numeric address and port
///   the exchange's messages (loopback_client.h)  connect, write or read failed
///   "invalid visuals IPC HTTP status"            no status code in the first reply line
///   "empty visuals IPC response"                 no empty line after the reply head
///   the JSON reader's message                    the body is not JSON (whatever the status)
///   "visuals IPC HTTP {status}: {message}"       a status outside 200..299; the message is the
///                                                body's string "error", else its string
///                                                "detail" when it has no "error", else the
///                                                whole body text
nlohmann::json request(std::string_view method, std::string_view path,
                       const std::optional<nlohmann::json>& body = std::nullopt, const ExchangeLimits& limits = {});

}  // namespace orvex::tools::visuals
