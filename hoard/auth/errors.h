// Error values of the auth store. Callers recognise them by kind (base::Is);
// each has a fixed code and message, and the version-3 services map them onto their own
// vocabulary.
#pragma once

#include "base/status.h"

namespace unicorv::hoard::auth {

// The pattern of every pair below: the constant holds the code and text, and the accessor gets its
// status from base::Sentinel with that constant as template argument. Being inline, the constant
// is one object however many source files include this header.
inline constexpr base::ErrorKind kErrAuthNoRootUser{base::Code::kFailedPrecondition, "auth: root user does not exist"};
inline const base::Status& ErrAuthNoRootUser() { return base::Sentinel<kErrAuthNoRootUser>(); }
inline constexpr base::ErrorKind kErrAuthRootLacksRootRole{base::Code::kFailedPrecondition,
    "auth: root user does not have root role"};
inline const base::Status& ErrAuthRootLacksRootRole() { return base::Sentinel<kErrAuthRootLacksRootRole>(); }
// Shares kAlreadyExists with kErrAuthRoleExists, so the code alone does not say which sort of name
// clashed.
inline constexpr base::ErrorKind kErrAuthUserExists{base::Code::kAlreadyExists, "auth: user already exists"};
inline const base::Status& ErrAuthUserExists() { return base::Sentinel<kErrAuthUserExists>(); }
inline constexpr base::ErrorKind kErrAuthEmptyUserName{base::Code::kInvalidArgument, "auth: user name is empty"};
inline const base::Status& ErrAuthEmptyUserName() { return base::Sentinel<kErrAuthEmptyUserName>(); }
// Shares kNotFound with kErrAuthUnknownRole; here too the kind has to be tested to tell a missing
// user from a missing role.
inline constexpr base::ErrorKind kErrAuthUnknownUser{base::Code::kNotFound, "auth: user not found"};
inline const base::Status& ErrAuthUnknownUser() { return base::Sentinel<kErrAuthUnknownUser>(); }
inline constexpr base::ErrorKind kErrAuthRoleExists{base::Code::kAlreadyExists, "auth: role already exists"};
inline const base::Status& ErrAuthRoleExists() { return base::Sentinel<kErrAuthRoleExists>(); }
inline constexpr base::ErrorKind kErrAuthUnknownRole{base::Code::kNotFound, "auth: role not found"};
inline const base::Status& ErrAuthUnknownRole() { return base::Sentinel<kErrAuthUnknownRole>(); }
// One text covers a wrong name and a wrong password, so the message does not reveal which of them
// failed. kErrAuthUnknownUser, in contrast, states outright that the user is missing.
inline constexpr base::ErrorKind kErrAuthBadCredentials{base::Code::kUnauthenticated,
    "auth: authentication failed, invalid user ID or password"};
inline const base::Status& ErrAuthBadCredentials() { return base::Sentinel<kErrAuthBadCredentials>(); }
inline constexpr base::ErrorKind kErrAuthDenied{base::Code::kPermissionDenied, "auth: permission denied"};
inline const base::Status& ErrAuthDenied() { return base::Sentinel<kErrAuthDenied>(); }
// Concerns the grant, not the role itself: a role that does not exist has kErrAuthUnknownRole,
// with kNotFound.
inline constexpr base::ErrorKind kErrAuthRoleNotHeld{base::Code::kFailedPrecondition,
    "auth: role is not granted to the user"};
inline const base::Status& ErrAuthRoleNotHeld() { return base::Sentinel<kErrAuthRoleNotHeld>(); }
inline constexpr base::ErrorKind kErrAuthPermNotHeld{base::Code::kFailedPrecondition,
    "auth: permission is not granted to the role"};
inline const base::Status& ErrAuthPermNotHeld() { return base::Sentinel<kErrAuthPermNotHeld>(); }
// One of five errors here with kFailedPrecondition. A caller that looked only at the code would
// confuse disabled authentication with, say, a missing root user.
inline constexpr base::ErrorKind kErrAuthDisabled{base::Code::kFailedPrecondition,
    "auth: authentication is not enabled"};
inline const base::Status& ErrAuthDisabled() { return base::Sentinel<kErrAuthDisabled>(); }
// The only kAborted in this list, so its code is enough to tell it from the others.
inline constexpr base::ErrorKind kErrAuthStaleRevision{base::Code::kAborted, "auth: revision in header is old"};
inline const base::Status& ErrAuthStaleRevision() { return base::Sentinel<kErrAuthStaleRevision>(); }
// Has the same code as kErrAuthBadCredentials, but concerns the token and not the name and
// password.
inline constexpr base::ErrorKind kErrAuthBadToken{base::Code::kUnauthenticated, "auth: invalid auth token"};
inline const base::Status& ErrAuthBadToken() { return base::Sentinel<kErrAuthBadToken>(); }

// Requests the backend could not store. Refused before they are proposed and
// again when applied, so a bad entry in the log never stops the server.
inline constexpr base::ErrorKind kErrAuthEmptyRoleName{base::Code::kInvalidArgument, "auth: role name is empty"};
inline const base::Status& ErrAuthEmptyRoleName() { return base::Sentinel<kErrAuthEmptyRoleName>(); }
// Covers user and role names alike, whereas an empty name has a separate error for each.
inline constexpr base::ErrorKind kErrAuthNameTooLong{base::Code::kInvalidArgument,
    "auth: user or role name is too long"};
inline const base::Status& ErrAuthNameTooLong() { return base::Sentinel<kErrAuthNameTooLong>(); }
inline constexpr base::ErrorKind kErrAuthNoPermission{base::Code::kInvalidArgument, "auth: permission is not given"};
inline const base::Status& ErrAuthNoPermission() { return base::Sentinel<kErrAuthNoPermission>(); }
// A user change whose password is not a hash made by HashPassword: refused so
// that no clear password is ever stored.
inline constexpr base::ErrorKind kErrAuthPasswordNotHashed{base::Code::kInvalidArgument,
    "auth: password is not hashed"};
inline const base::Status& ErrAuthPasswordNotHashed() { return base::Sentinel<kErrAuthPasswordNotHashed>(); }

}  // namespace unicorv::hoard::auth
