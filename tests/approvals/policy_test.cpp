// The approval policy's automatic decisions and the operator rule.
#include "approvals/policy.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "kinds.h"

namespace orvex::approvals {
namespace {

using namespace test_kinds;
using D = ApprovalDecision;

TEST(ApprovalPolicy, AutomaticDecisionsByPolicyAndKind) {
  // An empty optional means that the policy decides nothing by itself and somebody has to be
  // asked.
  const std::optional<D> ask;
  const D once = D::approve(ApprovalScope::once);
  const D for_session = D::approve(ApprovalScope::session);
  struct Case {
    std::string policy;
    ApprovalKind kind;
    std::optional<D> decision;
  } cases[] = {
      {"never", sidecar("restart"), for_session},
      {"never", compute({7, std::nullopt}), D::approve_with_cap({7, std::nullopt})},
      {"never", shell(false), once},
      {"never", plugin(false), once},
      {"never", credential(), once},
      {"on-request", sidecar("start"), for_session},
      {"on-request", sidecar("stop"), for_session},
      {"on-request", sidecar("Start"), ask},
      {"on-request", sidecar("install_and_start"), ask},
      {"on-request", compute({7, std::nullopt}), ask},
      {"on-request", shell(true), ask},
      {"untrusted", sidecar("start"), ask},
      {"untrusted", compute({7, std::nullopt}), ask},
  };
  // Under "on-request" only the exact actions "start" and "stop" are granted: "Start" differs in
  // case and "install_and_start" merely contains one of them, so both must ask.
  for (const Case& c : cases) {
    EXPECT_EQ(auto_decision(c.policy, c.kind), c.decision) << c.policy << " / " << c.kind.name();
  }
  // Policy names are matched exactly, and an unknown one throws instead of falling back to asking.
  // Without the ADD_FAILURE below, a call that returned normally would pass unnoticed.
  for (const char* policy : {"Never", "", "on_request"}) {
    try {
      auto_decision(policy, ApprovalKind(sidecar()));
      ADD_FAILURE() << policy;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), std::string("unsupported approval policy `") + policy + "`");
    }
  }

  EXPECT_EQ(operator_decision(compute({std::nullopt, 3})), D::approve_with_cap({std::nullopt, 3}));
  EXPECT_EQ(operator_decision(sidecar("restart")), for_session);
  // The operator rule takes no policy. It approves a plugin change once even when the request
  // supports a lasting approval.
  EXPECT_EQ(operator_decision(plugin(true)), once);
}

}  // namespace
}  // namespace orvex::approvals
