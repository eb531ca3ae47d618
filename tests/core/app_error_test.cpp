/*
 * Checks how failures become the code, message and detail that the page receives. A failure enters
 * as an Error chain, a standard or JSON library exception, or an exception_ptr, and the tests
 * follow it through AppError::from, from_exception or internal. The message is the outermost text,
 * while the detail of a chain also shows its causes. The code depends on the kind of failure and,
 * for some kinds, on whether context was added on the way.
 */
#include "core/app_error.h"
#include "core/channels.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace orvex {
namespace {

// Two marker types for which AppError has no code of its own, used to show that a typed error
// alone does not earn one.
struct ContainerPreflightError {};
struct PluginNotReady {};

// ordered_json keeps the members as they were inserted; plain nlohmann::json would sort them and
// put "detail" before "message".
std::string dump(const AppError& error) { return nlohmann::ordered_json(error).dump(); }

TEST(AppError, JsonKeepsKeyOrderAndEmptyStrings) {
  AppError empty = AppError::coded("internal", "");
  EXPECT_EQ(dump(empty), R"({"code":"internal","message":"","detail":""})");

  // With only a message given, the detail repeats it. Above, an empty message still leaves both
  // members in the output.
  AppError io = AppError::coded("io", "zeta");
  EXPECT_EQ(dump(io), R"({"code":"io","message":"zeta","detail":"zeta"})");
  EXPECT_STREQ(io.what(), "zeta");

  AppError text = AppError::message("tool failed");
  EXPECT_EQ(dump(text), R"({"code":"internal","message":"tool failed","detail":"tool failed"})");
}

TEST(AppError, ChainConversionPicksMarkerCodes) {
  struct Case {
    const char* name;
    Error chain;
    const char* code;
  };
  // Markers are ranked by kind, not by depth: unauthorized, then protocol mismatch, then database
  // locked. In the fifth case the locked database is the outer error and the mismatch its cause,
  // yet the code is `protocol_mismatch`.
  const Case cases[] = {
      {"unauthorized root under context",
       marker_error<Unauthorized>().context("check token").context("route /x"), "unauthorized"},
      {"protocol mismatch", marker_error<ProtocolMismatch>().context("initialize agent"),
       "protocol_mismatch"},
      {"database locked", marker_error<DatabaseLocked>().context("start turn"),
       "database_locked"},
      {"both markers: unauthorized wins wherever it sits",
       Error("outer").caused_by(marker_error<DatabaseLocked>()).caused_by(
           marker_error<Unauthorized>()),
       "unauthorized"},
      {"protocol mismatch beats database locked",
       marker_error<DatabaseLocked>().caused_by(marker_error<ProtocolMismatch>()),
       "protocol_mismatch"},
      {"foreign markers are internal",
       Error::typed(ContainerPreflightError{}, "preflight").context("run"), "internal"},
      {"plugin not ready is internal", Error::typed(PluginNotReady{}, "{\"x\":1}"), "internal"},
      {"plain chain", Error("root").context("outer"), "internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppError e = AppError::from(c.chain);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.chain.message());
    EXPECT_EQ(e.detail(), c.chain.debug());
  }
}

TEST(AppError, MarkerUnderContextKeepsTheContextAsMessage) {
  Error chain = marker_error<Unauthorized>().context("read visuals");
  AppError e = AppError::from(chain);
  EXPECT_EQ(e.code(), "unauthorized");
  EXPECT_EQ(e.message(), "read visuals");
  // A single cause is listed without a number; numbering starts with two, as in the last test.
  EXPECT_EQ(e.detail(), "read visuals\n\nCaused by:\n    unauthorized");

  AppError bare = AppError::from(marker_error<DatabaseLocked>());
  EXPECT_EQ(bare.message(), "database is locked");
  EXPECT_EQ(bare.detail(), "database is locked");
}

TEST(AppError, AppErrorInsideAChainLosesItsCode) {
  // Turning the AppError into an Error chain keeps its text but not its code, so `io` comes back
  // as `internal`. Code that wants to keep the code must let the AppError itself reach
  // from_exception.
  Error chain = to_error(std::make_exception_ptr(AppError::coded("io", "disk full")));
  AppError back = AppError::from(chain);
  EXPECT_EQ(back.code(), "internal");
  EXPECT_EQ(back.message(), "disk full");

  // Thrown as it is, it passes the boundary unchanged.
  AppError direct = AppError::from_exception(std::make_exception_ptr(AppError::coded("io", "x")));
  EXPECT_EQ(direct.code(), "io");
}

TEST(AppError, KitJsonFailureIsInvalidArgumentOnlyWhenItReachesTheBoundaryBare) {
  try {
    json::parse_value("{\"a\": }");
    ADD_FAILURE() << "parsed";
  } catch (const Error& e) {
    AppError bare = AppError::from(e);
    EXPECT_EQ(bare.code(), "invalid_argument");
    EXPECT_EQ(bare.message(), e.message());
    // The same failure taken as an exception_ptr must give the same code. std::current_exception()
    // has to be called inside the handler, while the exception is still being handled.
    EXPECT_EQ(AppError::from_exception(std::current_exception()).code(), "invalid_argument");

    // context() changes the object it is called on, and the caught error is const, so a copy is
    // wrapped. Unlike the markers, a JSON failure loses its code under a context.
    Error wrapped = e;
    wrapped.context("load recipe");
    EXPECT_EQ(AppError::from(wrapped).code(), "internal");
  }
}

TEST(AppError, PlatformErrorsGetTheirCodes) {
  std::filesystem::filesystem_error fs_error(
      "cannot open", "/nowhere/x", std::make_error_code(std::errc::no_such_file_or_directory));
  AppError io = AppError::from(fs_error);
  EXPECT_EQ(io.code(), "io");
  EXPECT_EQ(io.message(), fs_error.what());
  // The detail carries the number of the system error as well as its text;
  // no_such_file_or_directory has the value 2.
  EXPECT_NE(io.detail().find("error 2"), std::string::npos) << io.detail();

  try {
    nlohmann::json parsed = nlohmann::json::parse("{");
    ADD_FAILURE() << parsed.dump();
  } catch (const nlohmann::json::exception& e) {
    AppError bad = AppError::from(e);
    EXPECT_EQ(bad.code(), "invalid_argument");
    EXPECT_EQ(bad.message(), e.what());
    EXPECT_NE(bad.detail(), bad.message());
  }

  AppError gone = AppError::cancelled(std::runtime_error("channel closed"));
  EXPECT_EQ(gone.code(), "cancelled");
  EXPECT_EQ(gone.message(), "channel closed");

  // The receive error of a one-shot answer whose sender went away.
  auto [sender, receiver] = Oneshot<int>::create();
  { auto dropped = std::move(sender); }
  // The block above moved the sender into a local that was destroyed at its closing brace, so the
  // channel closed with nothing sent. Receiving then throws instead of waiting for a value.
  try {
    std::move(receiver).recv().take();
    ADD_FAILURE();
  } catch (const Error& e) {
    AppError closed = AppError::from(e);
    EXPECT_EQ(closed.code(), "cancelled");
    EXPECT_EQ(closed.message(), "channel closed");
  }

  AppError addr = AppError::invalid_argument(std::invalid_argument("invalid socket address"));
  EXPECT_EQ(addr.code(), "invalid_argument");
  EXPECT_EQ(addr.message(), "invalid socket address");
}

TEST(AppError, FromExceptionDispatchesByKind) {
  struct Case {
    std::exception_ptr failure;
    const char* code;
    // Null where the text comes from a library or the platform; only the code is compared then.
    const char* message;
  };
  // std::system_error is also a std::runtime_error, so `io` requires the narrower type to be
  // recognised first. The last two cases hold no std::exception at all, and the null pointer must
  // be caught before any rethrow, since std::rethrow_exception requires a non-null one.
  const Case cases[] = {
      {std::make_exception_ptr(marker_error<Unauthorized>().context("ctx")), "unauthorized",
       "ctx"},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error), "w")),
       "io", nullptr},
      {std::make_exception_ptr(nlohmann::json::type_error::create(302, "bad type", nullptr)),
       "invalid_argument", nullptr},
      {std::make_exception_ptr(std::runtime_error("boom")), "internal", "boom"},
      {std::make_exception_ptr(42), "internal", "unknown failure"},
      {nullptr, "internal", "unknown failure"},
  };
  for (const Case& c : cases) {
    AppError e = AppError::from_exception(c.failure);
    EXPECT_EQ(e.code(), c.code);
    if (c.message) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(AppError, InternalOfAChainUsesDebugRendering) {
  // Each context() wraps what is already there, so the last one added is the outermost and becomes
  // the message.
  Error chain = Error("root").context("middle").context("outer");
  AppError e = AppError::internal(chain);
  EXPECT_EQ(e.code(), "internal");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.detail(), "outer\n\nCaused by:\n    0: middle\n    1: root");

  // An Error seen only as std::exception still gives its full chain as detail.
  const std::exception& plain = chain;
  // `plain` is a reference, so the object is still an Error and its causes can be recovered from
  // the dynamic type.
  EXPECT_EQ(AppError::internal(plain).detail(), chain.debug());
}

}  // namespace
}  // namespace orvex
