/*
 * Runs the five operation interpreters over a table of storage failures and compares the code and
 * reason of each answer, then checks message texts, the retry delay and errors that must pass
 * through. The position of an entry in `ops` also selects the expected answer in a row, so both
 * must keep the same order. Watch takes no part in the table and is checked separately at the end.
 */
#include "server/registry/generic/errors.h"

#include <gtest/gtest.h>

#include "server/storage/errors.h"
#include "server/storage/util.h"

namespace unicorv::server::registry::generic {
namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace storage = ::unicorv::server::storage;

// (code, reason) of the answer; (0, "") for an error passed through.
std::pair<int, std::string> Answer(const Error& err) {
  // A null result means the error is not an API status error. One that was an API error before
  // interpretation would show its own code here, so pass-through of that kind needs SameAs
  // instead.
  const auto* s = apierrors::AsStatusError(err);
  return s ? std::make_pair(static_cast<int>(s->ErrStatus.Code), s->ErrStatus.Reason) : std::make_pair(0, std::string());
}

TEST(InterpretErrorTest, EachOperationMapsItsOwnConditions) {
  const QualifiedResource qr{"apps", "deployments"};
  using Fn = std::function<Error(const Error&)>;
  // The lambdas hold `qr` by reference, which works because they run only inside this test body.
  const std::vector<std::pair<std::string, Fn>> ops = {
      {"list", [&](const Error& e) { return InterpretListError(e, qr); }},
      {"get", [&](const Error& e) { return InterpretGetError(e, qr, "d"); }},
      {"create", [&](const Error& e) { return InterpretCreateError(e, qr, "d"); }},
      {"update", [&](const Error& e) { return InterpretUpdateError(e, qr, "d"); }},
      {"delete", [&](const Error& e) { return InterpretDeleteError(e, qr, "d"); }},
  };
  const std::pair<int, std::string> kPass{0, ""};
  const std::pair<int, std::string> kNotFound{404, "NotFound"};
  const std::pair<int, std::string> kConflict{409, "Conflict"};
  struct Row {
    std::string what;
    Error err;
    // Needs five entries, since the loop below indexes it by operation without a bounds check.
    std::vector<std::pair<int, std::string>> want;  // list, get, create, update, delete
  };
  // The "exists" row shows why the mappings differ: the same storage error passes through list and
  // get, becomes AlreadyExists on create, and becomes Conflict on update and delete.
  const std::vector<Row> rows = {
      {"not found", storage::NewKeyNotFoundError("/k", 0), {kNotFound, kNotFound, kPass, kNotFound, kNotFound}},
      {"exists", storage::NewKeyExistsError("/k", 0), {kPass, kPass, {409, "AlreadyExists"}, kConflict, kConflict}},
      {"version conflict", storage::NewResourceVersionConflictsError("/k", 0), {kPass, kPass, kPass, kConflict, kConflict}},
      {"invalid object", storage::NewInvalidObjError("/k", "uid differs"), {kPass, kPass, kPass, kConflict, kConflict}},
      {"unreachable",
       storage::NewUnreachableError("/k", 0),
       std::vector<std::pair<int, std::string>>(5, {500, "ServerTimeout"})},
      {"internal", storage::NewInternalError("cannot decrypt"),
       std::vector<std::pair<int, std::string>>(5, {500, "InternalError"})},
      // A client's mistakes, whatever the operation.
      {"bad list version", Error(storage::ParseListResourceVersion("abc").status()),
       std::vector<std::pair<int, std::string>>(5, {400, "BadRequest"})},
      {"bad watch version", storage::ParseWatchResourceVersion("-1").second,
       std::vector<std::pair<int, std::string>>(5, {400, "BadRequest"})},
      {"too large for the store", storage::NewRequestTooLargeError(2000000, 1572864),
       std::vector<std::pair<int, std::string>>(5, {413, "RequestEntityTooLarge"})},
      // A read that failed on the way is not a missing object or a conflict.
      {"other", base::Unavailable("connection reset"), std::vector<std::pair<int, std::string>>(5, kPass)},
  };
  for (const Row& r : rows) {
    for (size_t i = 0; i < ops.size(); i++) {
      Error got = ops[i].second(r.err);
      EXPECT_EQ(Answer(got), r.want[i]) << r.what << " on " << ops[i].first << ": " << got.Text();
      // The pair (0, "") proves only that the answer is no API status error; SameAs also rules out
      // a new error put in place of the given one.
      if (r.want[i] == kPass) {
        EXPECT_TRUE(got.SameAs(r.err)) << r.what << " on " << ops[i].first;
      }
    }
  }

  // The conflict must keep the storage error's text, so the client learns which condition failed.
  Error conflict = InterpretUpdateError(storage::NewInvalidObjError("/k", "uid differs"), qr, "d");
  EXPECT_NE(conflict.Text().find("uid differs"), std::string::npos) << conflict.Text();
  Error timeout = InterpretDeleteError(storage::NewUnreachableError("/k", 0), qr, "d");
  EXPECT_EQ(apierrors::AsStatusError(timeout)->ErrStatus.Details->RetryAfterSeconds, 2);
  EXPECT_EQ(timeout.Text(),
            "The delete operation against deployments.apps could not be completed at this time, please try again.");
  // The list mapping passes an empty name, which leaves empty quotes in the message.
  Error gone = InterpretListError(storage::NewKeyNotFoundError("/k", 0), qr);
  EXPECT_EQ(gone.Text(), "deployments.apps \"\" not found");
  // This number is 2^64, one above the largest unsigned 64-bit value, so parsing fails on range
  // and not on syntax.
  EXPECT_EQ(InterpretListError(storage::ParseListResourceVersion("18446744073709551616").status(), qr).Text(),
            "parsing \"18446744073709551616\": value out of range");
  // The watch text names the field and the bad value, while the list text above is the bare parse
  // message.
  EXPECT_EQ(InterpretWatchError(storage::ParseWatchResourceVersion("abc").second).Text(),
            "resourceVersion: Invalid value: \"abc\": parsing \"abc\": invalid syntax");
  // The stored size of 2000000 bytes exceeds the limit of 1572864, and both numbers must survive
  // into the 413 message.
  EXPECT_EQ(InterpretCreateError(storage::NewRequestTooLargeError(2000000, 1572864), qr, "d").Text(),
            "the object is too large for the store: its stored form alone is 2000000 bytes, and a store request may "
            "hold at most 1572864 bytes");
  // An ordinary status that is neither of the two client mistakes comes back untouched.
  Error other = base::InvalidArgument("decoding failed");
  EXPECT_TRUE(InterpretWatchError(other).SameAs(other));
  // Interpreting an error that is already an API answer must not wrap it again.
  Error already = apierrors::ToError(apierrors::NewBadRequest("bad"));
  EXPECT_TRUE(InterpretUpdateError(already, qr, "d").SameAs(already));
}

}  // namespace
}  // namespace unicorv::server::registry::generic
