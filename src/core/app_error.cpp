/*
 * Turns failures into an error of code, message and detail, which to_json writes out for the page.
 * Control can enter through from_exception, which rethrows the captured exception and picks a
 * conversion by its type. An Error chain is then classified by the payloads in its links, other
 * exceptions by their C++ type alone.
 */
#include "core/app_error.h"

#include <fmt/format.h>

#include "core/channels.h"
#include "core/json.h"

namespace orvex {

namespace {

// The fullest text an exception offers: an Error's debug rendering, else its what().
std::string debug_text(const std::exception& error) {
  // Callers pass the base type, so an Error given to invalid_argument or cancelled still yields
  // its debug text instead of what().
  if (const auto* chain = dynamic_cast<const Error*>(&error)) return chain->debug();
  return error.what();
}

}  // namespace

AppError::AppError(std::string_view code, std::string message, std::string detail)
    : code_(code), message_(std::move(message)), detail_(std::move(detail)) {}

AppError AppError::coded(std::string_view code, std::string message) {
  // The copy must come before the move on the next line, which may leave message empty.
  std::string detail = message;
  return AppError(code, std::move(message), std::move(detail));
}

AppError AppError::coded(std::string_view code, std::string message, std::string detail) {
  return AppError(code, std::move(message), std::move(detail));
}

AppError AppError::internal(const Error& error) {
  return AppError(app_error_code::kInternal, error.message(), error.debug());
}

AppError AppError::internal(const std::exception& error) {
  return AppError(app_error_code::kInternal, error.what(), debug_text(error));
}

AppError AppError::message(std::string text) {
  return coded(app_error_code::kInternal, std::move(text));
}

AppError AppError::from(const Error& error) {
  // The first match wins, so a chain holding both Unauthorized and DatabaseLocked reports
  // unauthorized. The last two tests look only at the front link, so the chain must have at least
  // one.
  std::string_view code = app_error_code::kInternal;
  if (error_is<Unauthorized>(error)) {
    code = app_error_code::kUnauthorized;
  } else if (error_is<ProtocolMismatch>(error)) {
    code = app_error_code::kProtocolMismatch;
  } else if (error_is<DatabaseLocked>(error)) {
    code = app_error_code::kDatabaseLocked;
  } else if (std::any_cast<json::JsonError>(&error.links().front().value)) {
    code = app_error_code::kInvalidArgument;
  } else if (std::any_cast<ChannelClosed>(&error.links().front().value)) {
    // A one-shot answer whose sender went away (a closed folder picker, say).
    code = app_error_code::kCancelled;
  }
  return AppError(code, error.message(), error.debug());
}

AppError AppError::from(const std::system_error& error) {
  const std::error_code& ec = error.code();
  return AppError(app_error_code::kIo, error.what(),
                  fmt::format("{} ({} error {})", error.what(), ec.category().name(), ec.value()));
}

AppError AppError::from(const nlohmann::json::exception& error) {
  return AppError(app_error_code::kInvalidArgument, error.what(),
                  fmt::format("{} (json error {})", error.what(), error.id));
}

AppError AppError::invalid_argument(const std::exception& error) {
  return AppError(app_error_code::kInvalidArgument, error.what(), debug_text(error));
}

AppError AppError::cancelled(const std::exception& receive_error) {
  return AppError(app_error_code::kCancelled, receive_error.what(), debug_text(receive_error));
}

AppError AppError::from_exception(const std::exception_ptr& failure) {
  // Rethrowing a null exception_ptr is undefined behaviour, so that case is answered first.
  if (!failure) return message("unknown failure");
  try {
    // Handlers are tried from top to bottom; std::exception is a base of the types above it, so
    // its handler must stay below theirs.
    std::rethrow_exception(failure);
  } catch (const AppError& error) {
    return error;
  } catch (const Error& error) {
    return from(error);
  } catch (const std::system_error& error) {
    return from(error);
  } catch (const nlohmann::json::exception& error) {
    return from(error);
  } catch (const std::exception& error) {
    return internal(error);
  } catch (...) {
    return message("unknown failure");
  }
}

void to_json(nlohmann::ordered_json& out, const AppError& error) {
  // Drops whatever out held, so the keys keep the insertion order below.
  out = nlohmann::ordered_json::object();
  out["code"] = error.code();
  out["message"] = error.message();
  out["detail"] = error.detail();
}

}  // namespace orvex
