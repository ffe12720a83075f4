#include "machinery/api/errors/errors.h"

#include <gtest/gtest.h>

namespace unicorv::machinery::api::errors {
namespace {

TEST(StatusErrors, ConstructorsSetCodeReasonMessageDetails) {
  struct Case {
    StatusErrorPtr err;
    int32_t code;
    std::string reason, message;
    bool has_details;
  } cases[] = {
      {NewNotFound({"", "pods"}, "web"), 404, "NotFound", "pods \"web\" not found", true},
      {NewNotFound({"apps", "deployments"}, "d"), 404, "NotFound", "deployments.apps \"d\" not found", true},
      {NewAlreadyExists({"", "pods"}, "a\"b"), 409, "AlreadyExists", "pods \"a\\\"b\" already exists", true},
      {NewForbidden({"", "pods"}, "p", base::OkStatus()), 403, "Forbidden", "pods \"p\" is forbidden: <nil>", true},
      {NewConflict({"", "pods"}, "p", base::Aborted("stale")), 409, "Conflict",
       "Operation cannot be fulfilled on pods \"p\": stale", true},
      {NewBadRequest("bad"), 400, "BadRequest", "bad", false},
      {NewUnauthorized(""), 401, "Unauthorized", "not authorized", false},
      {NewGone("gone"), 410, "Gone", "gone", false},
      {NewServiceUnavailable("later"), 503, "ServiceUnavailable", "later", false},
      {NewMethodNotSupported({"", "pods"}, "watch"), 405, "MethodNotAllowed",
       "watch is not supported on resources of kind \"pods\"", true},
      {NewServerTimeout({"", "pods"}, "list", 3), 500, "ServerTimeout",
       "The list operation against pods could not be completed at this time, please try again.", true},
      {NewInternalError(base::Internal("disk")), 500, "InternalError", "Internal error occurred: disk", true},
      {NewTimeoutError("slow", 0), 504, "Timeout", "Timeout: slow", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.err->ErrStatus.Status_, "Failure");
    EXPECT_EQ(c.err->ErrStatus.Code, c.code);
    EXPECT_EQ(c.err->ErrStatus.Reason, c.reason);
    EXPECT_EQ(c.err->Error(), c.message);
    EXPECT_EQ(c.err->ErrStatus.Details.has_value(), c.has_details);
    EXPECT_TRUE(c.err->ErrStatus.TypeMeta.Kind.empty());
  }
  auto nf = NewNotFound({"", "pods"}, "web");
  EXPECT_EQ(nf->ErrStatus.Details->Kind, "pods");
  EXPECT_EQ(nf->ErrStatus.Details->Group, "");
  EXPECT_EQ(nf->ErrStatus.Details->Name, "web");
  auto st = NewServerTimeout({"", "pods"}, "list", 3);
  EXPECT_EQ(st->ErrStatus.Details->Name, "list");
  EXPECT_EQ(st->ErrStatus.Details->RetryAfterSeconds, 3);
  auto ie = NewInternalError(base::Internal("disk"));
  ASSERT_EQ(ie->ErrStatus.Details->Causes.size(), 1u);
  EXPECT_EQ(ie->ErrStatus.Details->Causes[0].Message, "disk");
}

TEST(StatusErrors, InvalidAggregatesDistinctErrorsAndKeepsEveryCause) {
  FieldCause req{"FieldValueRequired", "metadata.name", "Required value"};
  FieldCause bad{"FieldValueInvalid", "spec.x", "Invalid value: \"y\""};
  auto one = NewInvalid({"", "Pod"}, "p", {req, req});
  EXPECT_EQ(one->Error(), "Pod \"p\" is invalid: metadata.name: Required value");
  EXPECT_EQ(one->ErrStatus.Details->Causes.size(), 2u);
  EXPECT_EQ(one->ErrStatus.Details->Causes[0].Type, "FieldValueRequired");
  EXPECT_EQ(one->ErrStatus.Details->Causes[0].Field, "metadata.name");
  EXPECT_EQ(one->ErrStatus.Details->Causes[0].Message, "Required value");
  auto two = NewInvalid({"apps", "Deployment"}, "d", {req, bad});
  EXPECT_EQ(two->Error(),
            "Deployment.apps \"d\" is invalid: [metadata.name: Required value, spec.x: Invalid value: \"y\"]");
  auto none = NewInvalid({"", "Pod"}, "p", {});
  EXPECT_EQ(none->Error(), "Pod \"p\" is invalid: <nil>");
  EXPECT_TRUE(none->ErrStatus.Details->Causes.empty());
  EXPECT_EQ(none->ErrStatus.Code, 422);
}

TEST(StatusErrors, GenericServerResponse) {
  struct Case {
    int code;
    std::string verb;
    QualifiedResource qr;
    std::string name, server, reason, message;
  } cases[] = {
      {409, "POST", {"", "pods"}, "p", "", "AlreadyExists", "the server reported a conflict (post pods p)"},
      {409, "PUT", {"", "pods"}, "p", "", "Conflict", "the server reported a conflict (put pods p)"},
      {409, "post", {}, "", "", "Conflict", "the server reported a conflict"},
      {503, "GET", {}, "", "busy", "InternalError",
       "an error on the server (\"busy\") has prevented the request from succeeding"},
      {504, "GET", {}, "", "", "ServerTimeout",
       "the server cannot complete the requested operation at this time, try again later"},
      {429, "GET", {}, "", "", "Timeout",
       "the server has received too many requests and has asked us to try again later"},
      {418, "GET", {}, "", "", "",
       "the server responded with the status code 418 but did not return more information"},
      {403, "GET", {}, "", "", "Forbidden", ""},
      {403, "GET", {"", "pods"}, "p", "no", "Forbidden", "no (get pods p)"},
      {404, "DELETE", {"apps", ""}, "", "", "NotFound", "the server could not find the requested resource (delete .apps)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto e = NewGenericServerResponse(c.code, c.verb, c.qr, c.name, c.server, 0, false);
    EXPECT_EQ(e->ErrStatus.Code, c.code);
    EXPECT_EQ(e->ErrStatus.Reason, c.reason);
    EXPECT_EQ(e->Error(), c.message);
    ASSERT_TRUE(e->ErrStatus.Details.has_value());
    EXPECT_FALSE(IsUnexpectedServerError(e.get()));
  }
  auto flagged = NewGenericServerResponse(500, "GET", {}, "", "oops", 0, true);
  EXPECT_TRUE(IsUnexpectedServerError(flagged.get()));
  EXPECT_EQ(flagged->ErrStatus.Details->Causes[0].Message, "oops");
}

TEST(StatusErrors, PredicatesAnswerByReasonOnly) {
  auto exists = NewAlreadyExists({"", "pods"}, "p");
  EXPECT_TRUE(IsAlreadyExists(exists.get()));
  EXPECT_FALSE(IsConflict(exists.get()));  // same code, other reason
  EXPECT_FALSE(IsNotFound(nullptr));
  EXPECT_TRUE(IsNotFound(NewNotFound({"", "pods"}, "x").get()));
  EXPECT_TRUE(IsInvalid(NewInvalid({"", "Pod"}, "p", {}).get()));
  EXPECT_TRUE(IsServerTimeout(NewServerTimeout({}, "get", 1).get()));
  EXPECT_TRUE(IsInternalError(NewInternalError(base::Internal("x")).get()));
  EXPECT_TRUE(IsForbidden(NewForbidden({}, "", base::OkStatus()).get()));
  EXPECT_TRUE(IsUnauthorized(NewUnauthorized("").get()));
  EXPECT_TRUE(IsMethodNotSupported(NewMethodNotSupported({}, "x").get()));
  EXPECT_EQ(ReasonForError(nullptr), "");
}

TEST(StatusErrors, SuggestsClientDelay) {
  auto t = SuggestsClientDelay(NewTimeoutError("x", 0).get());
  EXPECT_TRUE(t.suggested);
  EXPECT_EQ(t.seconds, 0);
  auto st = SuggestsClientDelay(NewServerTimeout({}, "get", 7).get());
  EXPECT_TRUE(st.suggested);
  EXPECT_EQ(st.seconds, 7);
  metav1::Status bare;
  bare.Reason = kReasonServerTimeout;
  StatusError no_details(bare);
  EXPECT_FALSE(SuggestsClientDelay(&no_details).suggested);
  EXPECT_FALSE(SuggestsClientDelay(NewInternalError(base::Internal("x")).get()).suggested);
}

TEST(StatusErrors, ToStatusKeepsMessageAndCodeClass) {
  auto e = NewNotFound({"", "pods"}, "p");
  EXPECT_EQ(e->ToStatus(), base::NotFound("pods \"p\" not found"));
  EXPECT_EQ(NewConflict({}, "", base::OkStatus())->ToStatus().code(), base::Code::kAborted);
  EXPECT_EQ(NewAlreadyExists({}, "")->ToStatus().code(), base::Code::kAlreadyExists);
  EXPECT_EQ(e->DebugError().rfind("server response object: ", 0), 0u);
}

}  // namespace
}  // namespace unicorv::machinery::api::errors
