// Masking of sign-in secrets in text and in JSON.
#include "codex/oauth_redaction.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace orvex::codex {
namespace {

TEST(OauthRedaction, TextMasksQueryValuesAndEveryBearerValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"code=abc&state=xyz", "code=<redacted>&state=xyz"},
      {"then access_token=", "then access_token=<redacted>"},
      {"refresh_token=r1\nnext line", "refresh_token=<redacted> line"},  // a line feed does not end it
      {"error_code=7", "error_code=<redacted>"},                       // also inside a longer word
      {"id_token=a#frag 'x' code=\"q\"", "id_token=<redacted>#frag 'x' code=\"<redacted>\""},
      // A quoted value is the secret whole, also with its delimiters inside; the quotes stay.
      {"id_token='q'", "id_token='<redacted>'"},
      {"access_token=\"a b&c#d\" next", "access_token=\"<redacted>\" next"},
      {"refresh_token='' code='x", "refresh_token='<redacted>' code='<redacted>"},  // empty; unclosed
      {"Authorization: Bearer \"tok en\" x", "Authorization: Bearer \"<redacted>\" x"},
      {"Authorization: Bearer sk-1 trailing", "Authorization: Bearer <redacted> trailing"},
      {"Bearer a, Bearer b", "Bearer <redacted> Bearer <redacted>"},
      {"\"Bearer tok\u00a0rest\"", "\"Bearer <redacted>\u00a0rest\""},  // ends at Unicode white space
      {"Bearer ", "Bearer <redacted>"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_text(in), out) << in;
}

TEST(OauthRedaction, JsonMasksSecretKeysWhateverTheirValueAndWalksTheRest) {
  nlohmann::json value = json::parse_value(R"({
      "Access_Token": 42,
      "nested": {"refreshToken": "r", "note": "Authorization: Bearer abc more", "token": "code=zz", "api_key": 7},
      "list": ["id_token=1", {"AUTHORIZATION": null}], "count": 3, "flag": true})");
  redact_event_value(value);
  EXPECT_EQ(value, json::parse_value(R"({
      "Access_Token": "<redacted>",
      "nested": {"refreshToken": "<redacted>", "note": "Authorization: Bearer <redacted> more",
                 "token": "code=<redacted>", "api_key": 7},
      "list": ["id_token=<redacted>", {"AUTHORIZATION": "<redacted>"}], "count": 3, "flag": true})"));
}

}  // namespace
}  // namespace orvex::codex
