/*
 * Checks that Result keeps its value or its error through returns, TQ_TRY, copies and moves, also
 * with a move-only value and an error type of the caller's choice. Two sample functions feed the
 * first tests: parse_positive() creates failures and check_all() passes them on.
 */
#include "tq-base/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tq {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive: " + std::to_string(v));
  return v;
}

Result<void> check_all(std::initializer_list<int> values) {
  // TQ_TRY returns from check_all() at the first failure, so {1, 0, -5} reports 0 and -5 is not
  // parsed. An empty list succeeds.
  for (int v : values) TQ_TRY(parse_positive(v));
  return {};
}

TEST(Result, CarriesValueOrDisplayText) {
  auto ok = parse_positive(3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  auto bad = parse_positive(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "not positive: -1");
  EXPECT_EQ(bad.value_or(7), 7);
}

TEST(Result, TryPropagatesTheFirstFailure) {
  EXPECT_TRUE(check_all({1, 2, 3}));
  auto r = check_all({1, 0, -5});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "not positive: 0");
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  // value() on an rvalue yields T&&, which lets the pointer be moved out; the lvalue form would
  // ask for a copy that unique_ptr does not have.
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

enum class ParseError { kShort, kBad };

TEST(Result, TakesItsOwnErrorType) {
  Result<int, ParseError> r = Unexpected(ParseError::kShort);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ParseError::kShort);
}

// A copy or move keeps a failure a failure, whatever the value type converts to.
TEST(Result, CopiesAndMovesKeepTheirFailure) {
  Result<bool> failed = fail("no");
  Result<bool> copied = failed;  // from a non-const lvalue
  const Result<bool>& view = failed;
  Result<bool> from_const = view;
  Result<bool> moved = std::move(copied);
  for (const Result<bool>* r : {&failed, &from_const, &moved}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message, "no");
  }
  // As a condition a Result tells whether it holds a value, so one that holds `false` is still
  // true.
  Result<bool> holds_false = false;
  Result<bool> copy_of_false = holds_false;
  ASSERT_TRUE(copy_of_false);
  EXPECT_FALSE(copy_of_false.value());
}

}  // namespace
}  // namespace tq
