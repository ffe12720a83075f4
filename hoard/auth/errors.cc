/*
 * Defines one accessor per auth error, each giving a reference to a fixed status made of a code
 * and a message. A macro writes the functions, so the list reads as a table of name, code and
 * text. Several entries share a code, and the message is then what sets them apart.
 */
#include "hoard/auth/errors.h"

namespace unicorv::hoard::auth {

// The status is a function-local static: it is built on the first call, once even when several
// threads call together, and does not depend on the order in which source files initialise their
// globals. Later calls return the same object.
#define UNICORV_AUTH_ERROR(name, code, text) \
  const base::Status& name() {               \
    static const base::Status s(code, text); \
    return s;                                \
  }

using base::Code;
// Each use expands to a whole function definition, so no semicolon follows.
UNICORV_AUTH_ERROR(ErrAuthNoRootUser, Code::kFailedPrecondition, "auth: root user does not exist")
UNICORV_AUTH_ERROR(ErrAuthRootLacksRootRole, Code::kFailedPrecondition,
                   "auth: root user does not have root role")
UNICORV_AUTH_ERROR(ErrAuthUserExists, Code::kAlreadyExists, "auth: user already exists")
UNICORV_AUTH_ERROR(ErrAuthEmptyUserName, Code::kInvalidArgument, "auth: user name is empty")
UNICORV_AUTH_ERROR(ErrAuthUnknownUser, Code::kNotFound, "auth: user not found")
UNICORV_AUTH_ERROR(ErrAuthRoleExists, Code::kAlreadyExists, "auth: role already exists")
UNICORV_AUTH_ERROR(ErrAuthUnknownRole, Code::kNotFound, "auth: role not found")
UNICORV_AUTH_ERROR(ErrAuthBadCredentials, Code::kUnauthenticated,
                   "auth: authentication failed, invalid user ID or password")
UNICORV_AUTH_ERROR(ErrAuthDenied, Code::kPermissionDenied, "auth: permission denied")
UNICORV_AUTH_ERROR(ErrAuthRoleNotHeld, Code::kFailedPrecondition, "auth: role is not granted to the user")
UNICORV_AUTH_ERROR(ErrAuthPermNotHeld, Code::kFailedPrecondition,
                   "auth: permission is not granted to the role")
UNICORV_AUTH_ERROR(ErrAuthDisabled, Code::kFailedPrecondition, "auth: authentication is not enabled")
UNICORV_AUTH_ERROR(ErrAuthStaleRevision, Code::kAborted, "auth: revision in header is old")
UNICORV_AUTH_ERROR(ErrAuthBadToken, Code::kUnauthenticated, "auth: invalid auth token")
UNICORV_AUTH_ERROR(ErrAuthEmptyRoleName, Code::kInvalidArgument, "auth: role name is empty")
UNICORV_AUTH_ERROR(ErrAuthNameTooLong, Code::kInvalidArgument, "auth: user or role name is too long")
UNICORV_AUTH_ERROR(ErrAuthNoPermission, Code::kInvalidArgument, "auth: permission is not given")

UNICORV_AUTH_ERROR(ErrAuthPasswordNotHashed, Code::kInvalidArgument, "auth: password is not hashed")

#undef UNICORV_AUTH_ERROR

}  // namespace unicorv::hoard::auth
