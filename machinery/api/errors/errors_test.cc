/*
 * Checks the status errors from both ends: what each constructor writes into the Status, and what
 * the predicates and conversions read back. Tables of cases drive the constructors and the generic
 * server response, where exact message texts are compared. The later tests wrap statuses with
 * ToError and follow them through reasons, client delays, canonical codes, aggregates and runtime
 * objects.
 */
#include "machinery/api/errors/errors.h"

#include <gtest/gtest.h>

namespace unicorv::machinery::api::errors {
namespace {

// Message texts are compared in full, so a change of wording in a constructor must be made here
// too.
TEST(StatusErrors, ConstructorsSetCodeReasonMessageDetails) {
  // The rows also cover the special inputs: a null error prints as "<nil>", an empty message to
  // NewUnauthorized becomes "not authorized", and a quote inside a name is escaped in the message.
  struct Case {
    StatusErrorPtr err;
    int32_t code;
    std::string reason, message;
    bool has_details;
  } cases[] = {
      {NewNotFound({"", "pods"}, "web"), 404, "NotFound", "pods \"web\" not found", true},
      {NewNotFound({"apps", "deployments"}, "d"), 404, "NotFound", "deployments.apps \"d\" not found", true},
      {NewAlreadyExists({"", "pods"}, "a\"b"), 409, "AlreadyExists", "pods \"a\\\"b\" already exists", true},
      {NewForbidden({"", "pods"}, "p", Error()), 403, "Forbidden", "pods \"p\" is forbidden: <nil>", true},
      {NewConflict({"", "pods"}, "p", Error(base::Aborted("stale"))), 409, "Conflict",
       "Operation cannot be fulfilled on pods \"p\": stale", true},
      {NewBadRequest("bad"), 400, "BadRequest", "bad", false},
      {NewUnauthorized(""), 401, "Unauthorized", "not authorized", false},
      {NewGone("gone"), 410, "Gone", "gone", false},
      {NewRequestEntityTooLarge("too big"), 413, "RequestEntityTooLarge", "too big", false},
      {NewServiceUnavailable("later"), 503, "ServiceUnavailable", "later", false},
      {NewMethodNotSupported({"", "pods"}, "watch"), 405, "MethodNotAllowed",
       "watch is not supported on resources of kind \"pods\"", true},
      {NewServerTimeout({"", "pods"}, "list", 3), 500, "ServerTimeout",
       "The list operation against pods could not be completed at this time, please try again.", true},
      {NewInternalError(Error(base::Internal("disk"))), 500, "InternalError", "Internal error occurred: disk", true},
      {NewTimeoutError("slow", 0), 504, "Timeout", "Timeout: slow", true},
  };
  for (const Case& c : cases) {
    // The rows share the same assertion lines, so the trace is what tells which row failed.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.err->ErrStatus.Status_, "Failure");
    EXPECT_EQ(c.err->ErrStatus.Code, c.code);
    EXPECT_EQ(c.err->ErrStatus.Reason, c.reason);
    EXPECT_EQ(c.err->Error(), c.message);
    EXPECT_EQ(c.err->ErrStatus.Details.has_value(), c.has_details);
    // The constructors leave the type fields of the status unset.
    EXPECT_TRUE(c.err->ErrStatus.TypeMeta.Kind.empty());
  }
  auto nf = NewNotFound({"", "pods"}, "web");
  EXPECT_EQ(nf->ErrStatus.Details->Kind, "pods");
  EXPECT_EQ(nf->ErrStatus.Details->Group, "");
  EXPECT_EQ(nf->ErrStatus.Details->Name, "web");
  auto st = NewServerTimeout({"", "pods"}, "list", 3);
  // For a server timeout the details' name is the operation, not an object.
  EXPECT_EQ(st->ErrStatus.Details->Name, "list");
  EXPECT_EQ(st->ErrStatus.Details->RetryAfterSeconds, 3);
  auto ie = NewInternalError(Error(base::Internal("disk")));
  ASSERT_EQ(ie->ErrStatus.Details->Causes.size(), 1u);
  // The cause holds the error text without the prefix used in the message.
  EXPECT_EQ(ie->ErrStatus.Details->Causes[0].Message, "disk");
}

namespace field = util::validation::field;

// The message and the causes treat repeats differently, so both are checked on the same list.
TEST(StatusErrors, InvalidAggregatesDistinctErrorsAndKeepsEveryCause) {
  field::Error req = field::Required(field::NewPath("metadata", "name"), "");
  field::Error bad = field::Invalid(field::NewPath("spec", "x"), std::string("y"), "");
  // The same error twice: the aggregate prints it once and without brackets, yet both causes
  // remain.
  auto one = NewInvalid({"", "Pod"}, "p", {req, req});
  EXPECT_EQ(one->Error(), "Pod \"p\" is invalid: metadata.name: Required value");
  EXPECT_EQ(one->ErrStatus.Details->Causes.size(), 2u);
  EXPECT_EQ(one->ErrStatus.Details->Causes[0].Type, "FieldValueRequired");
  EXPECT_EQ(one->ErrStatus.Details->Causes[0].Field, "metadata.name");
  EXPECT_EQ(one->ErrStatus.Details->Causes[0].Message, "Required value");
  // Two distinct errors print as a bracketed list in the order given.
  auto two = NewInvalid({"apps", "Deployment"}, "d", {req, bad});
  EXPECT_EQ(two->Error(),
            "Deployment.apps \"d\" is invalid: [metadata.name: Required value, spec.x: Invalid value: \"y\"]");
  // With no entries the aggregate is null, which prints as "<nil>"; the details are still present
  // but hold no causes.
  auto none = NewInvalid({"", "Pod"}, "p", {});
  EXPECT_EQ(none->Error(), "Pod \"p\" is invalid: <nil>");
  EXPECT_TRUE(none->ErrStatus.Details->Causes.empty());
  EXPECT_EQ(none->ErrStatus.Code, 422);
}

// The rows for 409 show that only an upper-case "POST" means AlreadyExists. The row for 418 takes
// the fallback text, and the last row has a group without a resource, which still adds a suffix.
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
    // Without the flag no cause is added, whatever the code or the server's text.
    EXPECT_FALSE(IsUnexpectedServerError(ToError(e)));
  }
  // A wait longer than the field holds is its longest, never a wrapped one.
  for (auto [asked, kept] : {std::pair<int64_t, int32_t>{7, 7}, {(int64_t{1} << 32) + 1, INT32_MAX}, {-5, 0}}) {
    // A plain cast of 2^32 + 1 would keep the low 32 bits and give 1 second; clamping gives
    // INT32_MAX, and -5 becomes 0.
    auto e = NewGenericServerResponse(429, "GET", {}, "", "", asked, false);
    EXPECT_EQ(e->ErrStatus.Details->RetryAfterSeconds, kept) << asked;
  }
  // With the flag set, the server's text is kept unquoted in the cause, although the message
  // quotes it.
  auto flagged = NewGenericServerResponse(500, "GET", {}, "", "oops", 0, true);
  EXPECT_TRUE(IsUnexpectedServerError(ToError(flagged)));
  EXPECT_EQ(flagged->ErrStatus.Details->Causes[0].Message, "oops");
}

TEST(StatusErrors, PredicatesAnswerByReasonOnly) {
  auto exists = NewAlreadyExists({"", "pods"}, "p");
  EXPECT_TRUE(IsAlreadyExists(ToError(exists)));
  EXPECT_FALSE(IsConflict(ToError(exists)));  // same code, other reason
  // A null error carries no status, so its reason is empty and matches no predicate.
  EXPECT_FALSE(IsNotFound(Error()));
  EXPECT_TRUE(IsNotFound(ToError(NewNotFound({"", "pods"}, "x"))));
  EXPECT_TRUE(IsInvalid(ToError(NewInvalid({"", "Pod"}, "p", {}))));
  EXPECT_TRUE(IsServerTimeout(ToError(NewServerTimeout({}, "get", 1))));
  EXPECT_TRUE(IsInternalError(ToError(NewInternalError(Error(base::Internal("x"))))));
  EXPECT_TRUE(IsForbidden(ToError(NewForbidden({}, "", Error()))));
  EXPECT_TRUE(IsUnauthorized(ToError(NewUnauthorized(""))));
  EXPECT_TRUE(IsMethodNotSupported(ToError(NewMethodNotSupported({}, "x"))));
  // Neither the canonical code nor a familiar text counts: a plain status has no reason, so it is
  // not recognised as NotFound.
  EXPECT_EQ(ReasonForError(Error(base::NotFound("pods \"x\" not found"))), "");
}

TEST(StatusErrors, SuggestsClientDelay) {
  // Zero seconds is still a suggestion, so the flag must be read and not the number.
  auto t = SuggestsClientDelay(ToError(NewTimeoutError("x", 0)));
  EXPECT_TRUE(t.suggested);
  EXPECT_EQ(t.seconds, 0);
  auto st = SuggestsClientDelay(ToError(NewServerTimeout({}, "get", 7)));
  EXPECT_TRUE(st.suggested);
  EXPECT_EQ(st.seconds, 7);
  // The right reason is not enough: without details there is no wait to report.
  metav1::Status bare;
  bare.Reason = kReasonServerTimeout;
  EXPECT_FALSE(SuggestsClientDelay(ToError(std::make_shared<StatusError>(bare))).suggested);
  // Here the details exist, but InternalError is not a reason that suggests a wait.
  EXPECT_FALSE(SuggestsClientDelay(ToError(NewInternalError(Error(base::Internal("x"))))).suggested);
}

TEST(StatusErrors, TravelAsErrorsAndStatuses) {
  auto e = NewNotFound({"", "pods"}, "p");
  Error err = ToError(e);
  // ToError shares ownership instead of copying, so the very same object comes back.
  EXPECT_EQ(AsStatusError(err), e.get());
  EXPECT_EQ(err.ToStatus(), base::NotFound("pods \"p\" not found"));
  // Both statuses carry 409; the reason alone separates kAborted from kAlreadyExists.
  EXPECT_EQ(ToError(NewConflict({}, "", Error())).ToStatus().code(), base::Code::kAborted);
  EXPECT_EQ(ToError(NewAlreadyExists({}, "")).ToStatus().code(), base::Code::kAlreadyExists);
  // Inside an aggregate the status is not reachable: the predicates say no.
  EXPECT_FALSE(IsNotFound(util::errors::NewAggregate({err, Error(base::Internal("x"))})));
  // The compared prefix is 65 characters long and ends right after "Failure", so the fields that
  // follow are not pinned here.
  EXPECT_EQ(e->DebugError().substr(0, 65),
            "server response object: {\n  \"metadata\": {},\n  \"status\": \"Failure\"");
}

TEST(StatusErrors, FromObjectAndReporter) {
  metav1::Status s;
  s.Reason = kReasonNotFound;
  s.Message = "gone";
  Error e = FromObject(runtime::Object::From(s));
  EXPECT_TRUE(IsNotFound(e));
  EXPECT_EQ(e.Text(), "gone");
  Error other = FromObject(runtime::Object::From(metav1::ObjectMeta{}));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(other.Text().rfind("unexpected object: ", 0), 0u);
  EXPECT_FALSE(IsNotFound(other));
  // The original kDataLoss code is not kept: the status in the event has the reason InternalError,
  // and only the text survives in its message.
  auto obj = StatusErrorReporter()(base::DataLoss("unexpected EOF"));
  ASSERT_NE(obj->As<metav1::Status>(), nullptr);
  EXPECT_EQ(obj->As<metav1::Status>()->Reason, kReasonInternalError);
  EXPECT_EQ(obj->As<metav1::Status>()->Message, "Internal error occurred: unexpected EOF");
}

}  // namespace
}  // namespace unicorv::machinery::api::errors
