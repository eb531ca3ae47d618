/*
 * Sorts an HTTP status into a failure kind and words each kind for the user. Nothing here reads
 * the carried detail, so transport and decoding messages stay out of the public text.
 */
#include "cloud/account_error.h"

namespace orvex::cloud {

// Call this after success has been ruled out, because a 200 would fall through to
// UnexpectedStatus.
AccountError AccountError::from_status(int status) {
  if (status == 401 || status == 403) return {Kind::Unauthorized, {}};
  if (status == 404) return {Kind::NotServed, {}};
  if (status == 429) return {Kind::RateLimited, {}};
  if (status >= 500 && status <= 599) return {Kind::Unavailable, {}};
  // The number is kept for the message: 418 becomes "unexpected response (418)", while 503 has
  // already left as Unavailable.
  return {Kind::UnexpectedStatus, {}, static_cast<std::uint16_t>(status)};
}

std::string AccountError::public_message() const {
  switch (kind) {
    case Kind::Request:
    case Kind::Unavailable:
      return "Orvex Cloud is unavailable right now.";
    case Kind::Unauthorized:
      return "Orvex Cloud rejected this device's key. Sign in again to continue.";
    case Kind::NotServed:
      return "This Orvex backend does not serve the desktop account snapshot yet.";
    case Kind::RateLimited:
      return "Orvex Cloud is refreshing accounts too often right now. Try again shortly.";
    case Kind::UnexpectedStatus:
      return "Orvex Cloud returned an unexpected response (" + std::to_string(status) + ").";
    case Kind::UnsupportedSchema:
      return "Orvex Cloud sent an account format this version of Orvex Desktop cannot read. Update Orvex Desktop.";
    case Kind::Malformed:
      return "Orvex Cloud sent an account snapshot Orvex Desktop could not read.";
  }
  // Reached when kind holds a value outside the enumerators; without it such a call would run off
  // the end of the function.
  return "Orvex Cloud is unavailable right now.";
}

}  // namespace orvex::cloud
