#include "server/registry/generic/errors.h"

#include <gtest/gtest.h>

#include "server/storage/errors.h"

namespace unicorv::server::registry::generic {
namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace storage = ::unicorv::server::storage;

// (code, reason) of the answer; (0, "") for an error passed through.
std::pair<int, std::string> Answer(const Error& err) {
  const auto* s = apierrors::AsStatusError(err);
  return s ? std::make_pair(static_cast<int>(s->ErrStatus.Code), s->ErrStatus.Reason) : std::make_pair(0, std::string());
}

TEST(InterpretErrorTest, EachOperationMapsItsOwnConditions) {
  const QualifiedResource qr{"apps", "deployments"};
  using Fn = std::function<Error(const Error&)>;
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
    std::vector<std::pair<int, std::string>> want;  // list, get, create, update, delete
  };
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
      // A read that failed on the way is not a missing object or a conflict.
      {"other", base::Unavailable("connection reset"), std::vector<std::pair<int, std::string>>(5, kPass)},
  };
  for (const Row& r : rows) {
    for (size_t i = 0; i < ops.size(); i++) {
      Error got = ops[i].second(r.err);
      EXPECT_EQ(Answer(got), r.want[i]) << r.what << " on " << ops[i].first << ": " << got.Text();
      if (r.want[i] == kPass) {
        EXPECT_TRUE(got.SameAs(r.err)) << r.what << " on " << ops[i].first;
      }
    }
  }

  Error conflict = InterpretUpdateError(storage::NewInvalidObjError("/k", "uid differs"), qr, "d");
  EXPECT_NE(conflict.Text().find("uid differs"), std::string::npos) << conflict.Text();
  Error timeout = InterpretDeleteError(storage::NewUnreachableError("/k", 0), qr, "d");
  EXPECT_EQ(apierrors::AsStatusError(timeout)->ErrStatus.Details->RetryAfterSeconds, 2);
  EXPECT_EQ(timeout.Text(),
            "The delete operation against deployments.apps could not be completed at this time, please try again.");
  Error gone = InterpretListError(storage::NewKeyNotFoundError("/k", 0), qr);
  EXPECT_EQ(gone.Text(), "deployments.apps \"\" not found");
  Error already = apierrors::ToError(apierrors::NewBadRequest("bad"));
  EXPECT_TRUE(InterpretUpdateError(already, qr, "d").SameAs(already));
}

}  // namespace
}  // namespace unicorv::server::registry::generic
