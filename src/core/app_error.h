// AppError is the error with which page commands fail towards the page, and the error the tool
// servers report with. Services fail with an orvex::Error chain; the command boundary converts
// that chain (or a few platform errors) into an AppError with a short stable code.
//
// The marker types below are placed in a chain (Error::typed(Unauthorized{}, "unauthorized")) so
// that the conversion can give the page a specific code instead of "internal".
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.h"

namespace orvex {

/// The codes an AppError carries. No other code exists.
namespace app_error_code {
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kProtocolMismatch = "protocol_mismatch";
inline constexpr std::string_view kDatabaseLocked = "database_locked";
inline constexpr std::string_view kIo = "io";
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kInternal = "internal";
}  // namespace app_error_code

/// Marker: a request's bearer token was missing or wrong.
struct Unauthorized {
  static constexpr const char* kText = "unauthorized";
};

/// Marker: a peer answered in a protocol version or shape we do not speak.
struct ProtocolMismatch {
  static constexpr const char* kText = "protocol mismatch";
};

/// Marker: the agent reported that its database is locked.
struct DatabaseLocked {
  static constexpr const char* kText = "database is locked";
};

/// A chain whose only link is the marker M, with the marker's display text.
template <class M>
Error marker_error() {
  return Error::typed(M{}, M::kText);
}

/// The informative error payload sent across the page boundary. Immutable once built. It is
/// itself an exception whose what() is its message, so a handler may throw it as it is.
class AppError : public std::exception {
 public:
  /// `code` with `message`; the detail is a copy of the message.
  static AppError coded(std::string_view code, std::string message);
  /// `code` with `message` and a developer-facing `detail`.
  static AppError coded(std::string_view code, std::string message, std::string detail);
  /// Code "internal" with the chain's outermost message and its debug rendering as detail.
  static AppError internal(const Error& error);
  /// Code "internal" for any other exception: its what() as message, a fuller text as detail.
  static AppError internal(const std::exception& error);
  /// Code "internal" with `text` as both message and detail.
  static AppError message(std::string text);

  /// A chain: "unauthorized", "protocol_mismatch" or "database_locked" when it holds that
  /// marker (tested in that order); "invalid_argument" when the chain is a JSON failure of the
  /// kit's parser or record reader that reached the boundary without added context; otherwise
  /// internal(error). A JSON failure under a service's context is "internal".
  static AppError from(const Error& error);
  /// An I/O error (std::filesystem::filesystem_error included): code "io".
  static AppError from(const std::system_error& error);
  /// A JSON reading or writing error: code "invalid_argument".
  static AppError from(const nlohmann::json::exception& error);
  /// Code "invalid_argument" for other parse errors, such as a socket-address parse error of the
  /// tool servers.
  static AppError invalid_argument(const std::exception& error);
  /// Code "cancelled" for the error of a one-shot receive whose sender went away.
  static AppError cancelled(const std::exception& receive_error);

  /// Converts whatever a command handler threw: an AppError passes unchanged; an Error, an
  /// I/O error or a JSON error as from() does; any other exception becomes "internal".
  static AppError from_exception(const std::exception_ptr& failure);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  /// Developer-facing text. Keep out of user toasts.
  const std::string& detail() const { return detail_; }

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  AppError(std::string_view code, std::string message, std::string detail);

  std::string code_;
  std::string message_;
  std::string detail_;
};

/// The page's rejection value: {"code", "message", "detail"} in that order. Only the ordered
/// JSON form is offered, so the key order cannot be lost to a sorted object by accident.
void to_json(nlohmann::ordered_json& out, const AppError& error);

}  // namespace orvex
