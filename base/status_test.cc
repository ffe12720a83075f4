/*
 * Checks that errors keep their code, identity and text while they pass through contexts, macros
 * and temporary Results. Small helpers fail on odd numbers or return a fixed kind, and the tests
 * compare what reaches the caller. Two kinds with equal content show that identity rests on the
 * address alone.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace unicorv::base {
namespace {

Result<int> Half(int v) {
  if (v % 2) return InvalidArgument("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  UNICORV_ASSIGN_OR_RETURN(int h, Half(v));
  // For 8, h is 4 and q is 2; for 6, h is 3 and this second step returns the error. The macro
  // names its hidden Result after __LINE__, so two uses in one scope need separate lines.
  UNICORV_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status Check(int v) {
  UNICORV_RETURN_IF_ERROR(Half(v));
  return OkStatus();
}

// The status of a temporary Result, returned through the macro: it must be
// the Result's own status, not a reference into the Result already destroyed.
Status CheckTemporary(int v) {
  UNICORV_RETURN_IF_ERROR(Half(v).status());
  return OkStatus();
}
static_assert(std::is_same_v<decltype(Half(1).status()), Status>,
              "status() of a temporary returns by value");

TEST(StatusTest, AStatusTakenFromATemporaryResultOutlivesIt) {
  Status s = CheckTemporary(3);
  EXPECT_EQ(s.code(), Code::kInvalidArgument);
  EXPECT_EQ(s.message(), "odd");
  EXPECT_TRUE(CheckTemporary(4).ok());
  // The reference extends the life of the Status returned by value; the Result itself is gone
  // after this statement.
  const Status& held = Half(5).status();
  EXPECT_EQ(held.message(), "odd");
}

TEST(StatusTest, OkAndErrorsCarryCodeAndContext) {
  EXPECT_TRUE(Status().ok());
  EXPECT_EQ(Status().ToString(), "OK");
  Status s = NotFound("key a").WithContext("while reading");
  EXPECT_EQ(s.code(), Code::kNotFound);
  EXPECT_EQ(s.ToString(), "NOT_FOUND: while reading: key a");
  EXPECT_TRUE(OkStatus().WithContext("x").ok());
}

inline constexpr ErrorKind kErrGone{Code::kNotFound, "thing: gone"};
// Differs from kErrGone only in its address, so a comparison by code or text could not tell them
// apart.
inline constexpr ErrorKind kErrOther{Code::kNotFound, "thing: gone"};

Status Fetch() { return Status(kErrGone).WithContext("fetch a"); }
Status FetchAll() {
  UNICORV_RETURN_IF_ERROR(Fetch());
  return OkStatus();
}

TEST(StatusTest, IdentitySurvivesContextAndIgnoresText) {
  Status s = FetchAll().WithContext("while listing");
  EXPECT_TRUE(Is(s, kErrGone));
  EXPECT_EQ(s.code(), Code::kNotFound);
  // Contexts stack with the latest in front: Fetch added "fetch a" before this test added "while
  // listing".
  EXPECT_EQ(s.message(), "while listing: fetch a: thing: gone");
  // Same code and text, other identity: not the same error.
  EXPECT_FALSE(Is(s, kErrOther));
  EXPECT_FALSE(Is(NotFound("thing: gone"), kErrGone));
  EXPECT_FALSE(Is(OkStatus(), kErrGone));
  EXPECT_TRUE(Is(Status(kErrGone, "thing: gone: id 7"), kErrGone));
  EXPECT_TRUE(Is(Result<int>(Fetch()).status(), kErrGone));
  EXPECT_TRUE(Is(Sentinel<kErrGone>(), kErrGone));
  // Both calls must return the same object, not equal copies.
  EXPECT_EQ(&Sentinel<kErrGone>(), &Sentinel<kErrGone>());
}

TEST(StatusTest, EqualityComparesCodeKindAndMessage) {
  EXPECT_EQ(Status(kErrGone), Status(kErrGone));
  // NotFound sets no kind, so code and message match but kind() is null on one side.
  EXPECT_NE(Status(kErrGone), NotFound("thing: gone"));
  EXPECT_NE(Status(kErrGone), Status(kErrOther));
  EXPECT_NE(Status(kErrGone), Status(kErrGone).WithContext("x"));
  EXPECT_EQ(NotFound("a"), NotFound("a"));
}

TEST(StatusTest, AnOkKindIsNotAnOkStatus) {
  static constexpr ErrorKind kOkKind{Code::kOk, "fine"};
  Status s(kOkKind);
  // The constructor replaces kOk with kInternal, since ok() looks only at whether a record exists.
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(Is(s, kOkKind));
}

TEST(StatusTest, MacrosPropagate) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).status().message(), "odd");
  EXPECT_TRUE(Check(2).ok());
  EXPECT_EQ(Check(3).code(), Code::kInvalidArgument);
}

TEST(StatusTest, ResultFromOkStatusIsAnError) {
  // The Result holds no int here: its constructor swaps the OK status for an Internal error.
  Result<int> r{Status()};
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kInternal);
}

}  // namespace
}  // namespace unicorv::base
