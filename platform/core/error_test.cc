/*
 * Pins down how errors behave as values: success is empty and passes through wrapping, while
 * kinds, details and identity stay reachable through wrapped and joined errors. The last test
 * covers Result, which holds either a value or such an error.
 */
#include "platform/core/error.h"

#include <gtest/gtest.h>

#include "platform/core/result.h"

namespace platform::core {
namespace {

// A minimal typed payload, so that Find has a concrete type to look for.
struct StatusDetail : ErrorDetail {
  int code;
  explicit StatusDetail(int c) : code(c) {}
};

TEST(ErrorTest, SuccessIsEmpty) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ToString(ok), "<nil>");
  EXPECT_FALSE(Error::Wrap(ok, "context"));
  EXPECT_FALSE(Error::Join({Error(), Error()}));
}

TEST(ErrorTest, WrapKeepsCauseTestable) {
  Error base = Error::New("objects \"x\" not found", ErrorKind::kNotFound);
  // Two layers of context, so the text must read from the outermost inwards and the original is
  // two cause() steps down.
  Error wrapped = Error::Wrapf(Error::Wrap(base, "failed to get"), "reconcile {}", "ns/x");
  EXPECT_EQ(wrapped.text(), "reconcile ns/x: failed to get: objects \"x\" not found");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNotFound));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kConflict));
  EXPECT_EQ(wrapped.kind(), ErrorKind::kNotFound);
  EXPECT_TRUE(wrapped.Is(base));
  // Identity runs one way: a cause does not know what wraps it.
  EXPECT_FALSE(base.Is(wrapped));
  EXPECT_EQ(wrapped.cause().cause().text(), base.text());

  // The text replaces that of the cause instead of extending it, yet both forms of Is still reach
  // the cause.
  Error own = Error::Wrapping("Deployment/app not found: boom", base);
  EXPECT_EQ(own.text(), "Deployment/app not found: boom");
  EXPECT_TRUE(own.Is(ErrorKind::kNotFound));
  EXPECT_TRUE(own.Is(base));

  Error terminal = Error::WrapKind(base, "invalid config", ErrorKind::kTerminal);
  // kind() reports the outermost kind, while Is also finds the one underneath.
  EXPECT_EQ(terminal.kind(), ErrorKind::kTerminal);
  EXPECT_TRUE(terminal.Is(ErrorKind::kNotFound));
}

TEST(ErrorTest, JoinKeepsMembersTestable) {
  Error a = Error::New("a", ErrorKind::kConflict);
  Error b = Error::WithDetail("b", ErrorKind::kInvalid, std::make_shared<StatusDetail>(422));
  // The success in the middle leaves no separator and no member behind.
  Error joined = Error::Join({a, Error(), b});
  EXPECT_EQ(joined.text(), "a\nb");
  EXPECT_EQ(joined.members().size(), 2u);
  EXPECT_TRUE(joined.Is(ErrorKind::kConflict));
  EXPECT_TRUE(joined.Is(ErrorKind::kInvalid));
  EXPECT_TRUE(joined.Is(b));
  // Find has to step from the wrapper to its cause and then into the members to reach the detail
  // carried by b.
  Error wrapped = Error::Wrap(joined, "apply");
  ASSERT_NE(wrapped.Find<StatusDetail>(), nullptr);
  EXPECT_EQ(wrapped.Find<StatusDetail>()->code, 422);
  EXPECT_EQ(a.Find<StatusDetail>(), nullptr);
  EXPECT_EQ(Error::Join({a, b}, ", ").text(), "a, b");
  Error agg = Error::Aggregate({a, Error(), b});
  EXPECT_EQ(agg.text(), "[a, b]");
  EXPECT_TRUE(agg.Is(ErrorKind::kInvalid));
  // One error gets no brackets, and an empty list gives success.
  EXPECT_EQ(Error::Aggregate({a}).text(), "a");
  EXPECT_FALSE(Error::Aggregate({}));
  // A single member is returned as itself.
  EXPECT_TRUE(Error::Join({Error(), a}).Is(a));
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> v = 3;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 3);
  // A Result that holds a value reports an empty error.
  EXPECT_FALSE(v.error());
  Result<int> e = Error::New("boom", ErrorKind::kTimeout);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(e.value_or(7), 7);
  EXPECT_EQ(fmt::format("{}", e.error()), "boom");
}

}  // namespace
}  // namespace platform::core
