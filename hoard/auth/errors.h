// Error values of the auth store. Callers compare them with ==: each has a
// fixed code and message, and the version-3 services map them onto their own
// vocabulary.
#pragma once

#include "base/status.h"

namespace unicorv::hoard::auth {

const base::Status& ErrAuthNoRootUser();         // "auth: root user does not exist"
const base::Status& ErrAuthRootLacksRootRole();  // "auth: root user does not have root role"
const base::Status& ErrAuthUserExists();         // "auth: user already exists"
const base::Status& ErrAuthEmptyUserName();      // "auth: user name is empty"
const base::Status& ErrAuthUnknownUser();        // "auth: user not found"
const base::Status& ErrAuthRoleExists();         // "auth: role already exists"
const base::Status& ErrAuthUnknownRole();        // "auth: role not found"
const base::Status& ErrAuthBadCredentials();     // "auth: authentication failed, invalid user ID or password"
const base::Status& ErrAuthDenied();             // "auth: permission denied"
const base::Status& ErrAuthRoleNotHeld();        // "auth: role is not granted to the user"
const base::Status& ErrAuthPermNotHeld();        // "auth: permission is not granted to the role"
const base::Status& ErrAuthDisabled();           // "auth: authentication is not enabled"
const base::Status& ErrAuthStaleRevision();      // "auth: revision in header is old"
const base::Status& ErrAuthBadToken();           // "auth: invalid auth token"

// Requests the backend could not store. Refused before they are proposed and
// again when applied, so a bad entry in the log never stops the server.
const base::Status& ErrAuthEmptyRoleName();      // "auth: role name is empty"
const base::Status& ErrAuthNameTooLong();        // "auth: user or role name is too long"
const base::Status& ErrAuthNoPermission();       // "auth: permission is not given"
// A user change whose password is not a hash made by HashPassword: refused so
// that no clear password is ever stored.
const base::Status& ErrAuthPasswordNotHashed();  // "auth: password is not hashed"

}  // namespace unicorv::hoard::auth
