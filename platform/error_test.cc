/*
 * Checks error values: the empty error, message composition and identity through wrapping, As
 * reaching a typed error through a cause and through joined errors, and PW_TRY carrying the first
 * failure out of Result- and Status-returning functions.
 */
#include "platform/error.h"

#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Two distinct sentinel objects, so that the negative checks have a real but different target to
// compare against.
constexpr SentinelError kErrThing{"thing"};
constexpr SentinelError kErrOther{"other"};

class CodeError final : public ErrorImpl {
 public:
  explicit CodeError(int code) : code(code) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(ErrorTest, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_TRUE(Is(e, Error()));
  EXPECT_FALSE(Is(e, kErrThing));
}

TEST(ErrorTest, WrappingKeepsMessagesAndIdentity) {
  Error inner = kErrThing;
  Error mid = Wrap(inner, "reading layer");
  Error outer = Wrapf(mid, "pushing {}", "img");
  EXPECT_EQ(outer.Message(), "pushing img: reading layer: thing");
  EXPECT_TRUE(Is(outer, kErrThing));
  EXPECT_FALSE(Is(outer, kErrOther));
  // Is matches any link of the chain by identity, so the intermediate wrapped error is found as
  // well as the innermost sentinel.
  EXPECT_TRUE(Is(outer, mid));
  // A different error with the same text is not the sentinel.
  EXPECT_FALSE(Is(Error::New("thing"), kErrThing));
}

TEST(ErrorTest, AsFindsTypedErrorThroughWrapping) {
  // The outer text mentions the code only as words; As reaches the CodeError through Unwrap, not
  // by reading the message.
  Error e = WithCause("outer (code 7) here", Error::Make<CodeError>(7));
  const CodeError* ce = As<CodeError>(e);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 7);
  EXPECT_EQ(As<CodeError>(Error::New("x")), nullptr);
}

// Joins several errors, as an error of two concurrent attempts does.
class JoinedError final : public ErrorImpl {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override { return "joined"; }
  std::span<const Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

TEST(ErrorTest, IsAndAsSearchJoinedErrors) {
  Error joined = Error::Make<JoinedError>(
      std::vector<Error>{Wrap(kErrThing, "first"), WithCause("second", Error::Make<CodeError>(3))});
  Error outer = Wrap(joined, "ping");
  EXPECT_TRUE(Is(outer, kErrThing));
  EXPECT_FALSE(Is(outer, kErrOther));
  const CodeError* ce = As<CodeError>(outer);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 3);
  // Members are searched in their order.
  Error mixed = Error::Make<JoinedError>(std::vector<Error>{Error::Make<CodeError>(1), Error::Make<CodeError>(2)});
  // Both members are CodeError, so the first in Causes order wins, which gives code 1.
  EXPECT_EQ(As<CodeError>(mixed)->code, 1);
}

Result<int> Half(int x) {
  if (x % 2 != 0) return Unexpected(Errorf("odd: {}", x));
  return x / 2;
}

Result<int> Quarter(int x) {
  int h = PW_TRY(Half(x));
  return PW_TRY(Half(h));
}

Status Check(int x) {
  // The value of PW_TRY is discarded here; only its early return matters, and it works in a
  // function returning Status.
  PW_TRY(Half(x));
  return Ok();
}

TEST(ErrorTest, TryMacroPropagates) {
  EXPECT_EQ(Quarter(8).value(), 2);
  // Quarter(6): Half(6) gives 3, then Half(3) fails, so PW_TRY returns that error and the message
  // names 3, not 6.
  EXPECT_EQ(Quarter(6).error().Message(), "odd: 3");
  EXPECT_TRUE(Check(4).has_value());
  EXPECT_EQ(Check(5).error().Message(), "odd: 5");
}

}  // namespace
}  // namespace platform
