/*
 * Checks how the stored policy is parsed and written back, and how complete_document adds hashes
 * and nonces to it. The result pairs the finished HTML with a policy made for that HTML, so the
 * two belong together: a nonce in the one has to appear in the other. With neither hashes nor
 * placeholders, the policy comes back unchanged.
 */
#include "shell/content_policy.h"

#include <gtest/gtest.h>

#include <regex>

namespace orvex::shell {
namespace {

TEST(ContentPolicy, StoredPolicyIsTheDeclaredText) {
  // The exact length and the round trip through parse() and to_string() show up a stray space or a
  // reordered directive; connect-src has to stay fifth.
  EXPECT_EQ(kContentSecurityPolicy.size(), 285u);
  EXPECT_EQ(ContentPolicy::parse(kContentSecurityPolicy).to_string(), kContentSecurityPolicy);
  ContentPolicy policy = ContentPolicy::parse(kContentSecurityPolicy);
  ASSERT_EQ(policy.directives.size(), 6u);
  EXPECT_EQ(policy.directives[4].first, "connect-src");
  EXPECT_EQ(policy.directives[4].second.size(), 7u);
}

TEST(ContentPolicy, HashesGoAfterSelfAndOnlyIntoTheirDirective) {
  std::vector<CspHash> hashes = {{CspHash::Kind::Script, "'sha256-one'"},
                                 {CspHash::Kind::Script, "'sha256-two'"}};
  CompletedDocument done = complete_document("<p></p>", kContentSecurityPolicy, hashes);
  EXPECT_EQ(done.html, "<p></p>");
  EXPECT_TRUE(done.policy.ends_with("; script-src 'self' 'sha256-one' 'sha256-two'")) << done.policy;
  EXPECT_NE(done.policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
}

TEST(ContentPolicy, WithoutHashesOrNoncesThePolicyStaysAsStored) {
  EXPECT_EQ(complete_document("<p></p>", kContentSecurityPolicy, {}).policy, kContentSecurityPolicy);
}

TEST(ContentPolicy, EachPlaceholderGetsAFreshNonce) {
  std::string html = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) +
                     "\"></script><script nonce=\"" + std::string(kScriptNoncePlaceholder) +
                     "\"></script><style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\"></style>";
  // style-src has no 'self' here, so it is added before the nonce.
  CompletedDocument done = complete_document(html, "default-src 'self'; style-src 'unsafe-inline'", {});
  std::smatch match;
  // Only decimal nonces match, and the iterator runs from the start of the text, so numbers[0] and
  // numbers[1] belong to the scripts and numbers[2] to the style.
  std::regex nonce("nonce=\"(\\d+)\"");
  std::vector<std::string> numbers;
  for (auto it = std::sregex_iterator(done.html.begin(), done.html.end(), nonce); it != std::sregex_iterator(); ++it) {
    numbers.push_back((*it)[1]);
  }
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_NE(numbers[0], numbers[1]);
  // script-src did not exist: it is created with 'self' and the two script nonces.
  EXPECT_NE(done.policy.find("style-src 'unsafe-inline' 'self' 'nonce-" + numbers[2] + "'"), std::string::npos)
      << done.policy;
  EXPECT_NE(done.policy.find("script-src 'self' 'nonce-" + numbers[0] + "' 'nonce-" + numbers[1] + "'"),
            std::string::npos)
      << done.policy;
}

}  // namespace
}  // namespace orvex::shell
