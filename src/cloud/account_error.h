// The failure of one request to the hosted account service, and the text the user sees for it.
// The snapshot read and the billing links share these kinds and texts, so a billing endpoint
// that answers 404 is worded like the snapshot. The carried detail (a transport or decoding
// message, a schema name) is for developers only and never part of the public message.
#pragma once

#include <cstdint>
#include <string>

namespace orvex::cloud {

struct AccountError {
  enum class Kind {
    Request,            ///< not sent, or no status arrived (refused, timed out, unusable URL)
    Unauthorized,       ///< 401 or 403
    NotServed,          ///< 404
    RateLimited,        ///< 429
    Unavailable,        ///< 500 to 599
    UnexpectedStatus,   ///< any other status outside 200 to 299
    UnsupportedSchema,  ///< a snapshot of another schema version
    Malformed,          ///< a 2xx body that could not be read in full or decoded
  };

  Kind kind;
  std::string detail;        ///< the transport or decoding message, or the schema text
  std::uint16_t status = 0;  ///< UnexpectedStatus only

  static AccountError request(std::string detail) { return {Kind::Request, std::move(detail)}; }
  static AccountError malformed(std::string detail) { return {Kind::Malformed, std::move(detail)}; }
  /// The kind of a status outside 200 to 299.
  static AccountError from_status(int status);

  /// The user-facing text ("Orvex Cloud is unavailable right now." and so on).
  std::string public_message() const;
};

}  // namespace orvex::cloud
