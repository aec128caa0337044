// Status, Result<T> and the two macros: what a caller can rely on.
#include "common/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace fl {
namespace {

// A layer's own detail (the OPC UA layer's is its status code).
struct TestDetail : ErrorDetail {
  explicit TestDetail(int v) : value(v) {}
  int value;
};

TEST(ErrorTest, WrapKeepsTheCauseAndItsDetail) {
  Error root = Error("node unknown").WithDetail(std::make_shared<TestDetail>(34));
  Error wrapped = Error::Wrap("read: ", root);
  Error outer = Error::Wrap("handshake: ", wrapped);
  EXPECT_EQ(outer.message(), "handshake: read: node unknown");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "read: node unknown");
  EXPECT_EQ(outer.detail<TestDetail>(), nullptr);  // its own, not its causes'
  ASSERT_NE(outer.cause()->cause()->detail<TestDetail>(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->detail<TestDetail>()->value, 34);
  EXPECT_EQ(Error("plain").detail<TestDetail>(), nullptr);
  EXPECT_EQ(Error("plain").cause(), nullptr);
}

// The kind is looked up through the causes as the code is: a wrapper made from a prefix alone
// takes the kind of what it wraps. An error with no kind along the way reads as kOther.
TEST(ErrorTest, KindIsTheNearestOneAlongTheCauses) {
  Error corrupt(ErrorKind::kCorruption, "bad block");
  EXPECT_TRUE(Error::Wrap("open: ", corrupt).IsCorruption());
  EXPECT_FALSE(Error::Wrap("open: ", corrupt).IsUnavailable());
  Error outer = Error::Wrap("x: ", Error(ErrorKind::kUnavailable, "no link"));
  EXPECT_EQ(outer.kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(Error("plain").kind(), ErrorKind::kOther);
  EXPECT_TRUE(Error(ErrorKind::kCancelled, "stopping").IsCancelled());
  EXPECT_TRUE(Error(ErrorKind::kRefused, "no").IsRefused());
}

TEST(StatusTest, OkAndFailed) {
  Status ok = OkStatus();
  EXPECT_TRUE(ok.ok());
  // message() may be called on a successful status and gives empty text, which lets tests print it
  // without checking ok() first.
  EXPECT_EQ(ok.message(), "");

  Status failed = Error("disk full");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "disk full");
  EXPECT_EQ(failed.error().message(), "disk full");

  Status copy = failed;  // copies share the error; both stay valid
  // Overwriting the original must leave the copy's error alive.
  failed = OkStatus();
  EXPECT_EQ(copy.message(), "disk full");
}

TEST(ResultTest, ValueErrorAndStatus) {
  Result<std::string> value = std::string("mais");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "mais");
  EXPECT_EQ(value->size(), 4u);
  EXPECT_TRUE(value.status().ok());
  std::string moved = std::move(value).value();
  EXPECT_EQ(moved, "mais");

  Result<int> error = Error("bad").WithDetail(std::make_shared<TestDetail>(7));
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().message(), "bad");
  EXPECT_EQ(error.status().message(), "bad");
  ASSERT_NE(error.status().error().detail<TestDetail>(), nullptr);
  EXPECT_EQ(error.status().error().detail<TestDetail>()->value, 7);

  Result<int> from_failed = Status(Error("no session"));
  ASSERT_FALSE(from_failed.ok());
  EXPECT_EQ(from_failed.error().message(), "no session");
}

// A Result made from a successful Status has no value to give: it must report
// a failure, not hand out a value that was never built.
TEST(ResultTest, MadeFromASuccessfulStatusIsAFailure) {
  // The conversion compiles for a good status as well, so the mistake can't be caught before run
  // time; it is reported with a fixed message.
  Result<std::vector<int>> result = OkStatus();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), kResultFromOkStatus);
  EXPECT_FALSE(result.status().ok());
}

Status FailWhen(bool fail) { return fail ? Status(Error("failed")) : OkStatus(); }

// Fails on odd input, which lets the cases below choose the stage that stops: 12 passes twice, 6
// fails on the second call, 5 on the first.
Result<int> Half(int n) {
  if (n % 2 != 0) return Error("odd");
  return n / 2;
}

// Runs both macros; `steps` records how far the function got.
Result<int> Quarter(int n, bool fail_first, std::vector<std::string>* steps) {
  FL_RETURN_IF_ERROR(FailWhen(fail_first));
  steps->push_back("checked");
  FL_ASSIGN_OR_RETURN(int half, Half(n));
  steps->push_back("halved");
  // The argument is read before half is overwritten: for 12 it goes in as 6 and comes out as 3.
  // Without a type in front the macro must assign, not declare.
  FL_ASSIGN_OR_RETURN(half, Half(half));  // into an existing variable
  steps->push_back("quartered");
  return half;
}

// The recorded steps show that a failure leaves the function at once. With 6 the first halving
// gives 3, the second reports "odd", and the list ends at "halved". The first row shows that
// success falls through both macros.
TEST(MacrosTest, ReturnTheFirstErrorAndStopThere) {
  const struct {
    const char* name;
    int n;
    bool fail_first;
    std::string want;  // the value in decimal, or the error text
    std::vector<std::string> steps;
  } cases[] = {
      {"all pass", 12, false, "3", {"checked", "halved", "quartered"}},
      {"status fails", 12, true, "failed", {}},
      {"first result fails", 5, false, "odd", {"checked"}},
      {"second result fails", 6, false, "odd", {"checked", "halved"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> steps;
    Result<int> got = Quarter(c.n, c.fail_first, &steps);
    // Value and error text share one column, so a row that succeeds where it should fail shows up
    // as a text mismatch.
    EXPECT_EQ(got.ok() ? std::to_string(*got) : got.error().message(), c.want);
    EXPECT_EQ(steps, c.steps);
  }
}

// unique_ptr can't be copied, so this compiles only if the macro moves the value out of the
// Result.
TEST(MacrosTest, AssignOrReturnMovesMoveOnlyValues) {
  auto make = []() -> Result<std::unique_ptr<int>> { return std::make_unique<int>(4); };
  auto use = [&]() -> Result<int> {
    FL_ASSIGN_OR_RETURN(std::unique_ptr<int> p, make());
    return *p;
  };
  EXPECT_EQ(*use(), 4);
}

}  // namespace
}  // namespace fl
