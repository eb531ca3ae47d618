/*
 * Checks how an Error gathers layers of context: what() gives the outermost message, while chain()
 * and debug() also show the causes beneath.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

struct Marker {};
struct Other {};

TEST(Error, ChainAndDebugRendering) {
  Error one("root");
  EXPECT_EQ(one.debug(), "root");

  Error two = Error("root").context("outer");
  EXPECT_STREQ(two.what(), "outer");
  EXPECT_EQ(two.chain(), "outer: root");
  EXPECT_EQ(two.debug(), "outer\n\nCaused by:\n    root");

  // A single cause is printed without a number; from two on they are numbered from 0, outermost
  // first.
  Error three = Error("root").context("middle").context("outer");
  EXPECT_EQ(three.debug(), "outer\n\nCaused by:\n    0: middle\n    1: root");
}

TEST(Error, MarkersAreFoundAtAnyDepthByExactType) {
  // The marker sits on the inner error, so finding it means searching below the added context.
  Error e = Error::typed(Marker{}, "marked").context("ctx");
  EXPECT_TRUE(error_is<Marker>(e));
  EXPECT_FALSE(error_is<Other>(e));
  EXPECT_STREQ(e.what(), "ctx");
}

TEST(Error, WithContextWrapsForeignExceptions) {
  try {
    // A standard exception becomes the cause beneath the context, and its text is kept.
    with_context("reading x", [] { throw std::runtime_error("boom"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "reading x: boom");
  }
}

}  // namespace
}  // namespace orvex
