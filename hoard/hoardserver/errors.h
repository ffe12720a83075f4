// The server's error values. Callers compare them with ==; the version-3
// services map them onto their own vocabulary.
#pragma once

#include "base/status.h"

namespace unicorv::hoard::hoardserver {

const base::Status& ErrUnknownMethod();            // "hoardserver: unknown method"
const base::Status& ErrServerStopped();            // "hoardserver: server stopped"
const base::Status& ErrRequestCancelled();         // "hoardserver: request cancelled"
const base::Status& ErrRequestTimedOut();          // "hoardserver: request timed out"
const base::Status& ErrTimedOutLeaderFailure();
const base::Status& ErrTimedOutConnectionLost();
const base::Status& ErrTimedOutLeaderTransfer();
const base::Status& ErrNotEnoughStartedMembers();
const base::Status& ErrNoLeader();                 // "hoardserver: no leader"
const base::Status& ErrRequestTooLarge();          // "hoardserver: request is too large"
const base::Status& ErrNoSpace();                  // "hoardserver: no space"
const base::Status& ErrTooManyRequests();          // "hoardserver: too many requests"
const base::Status& ErrUnhealthyCluster();         // "hoardserver: unhealthy cluster"
// Auth requests while this server runs without an auth store.
const base::Status& ErrAuthNotAvailable();         // "hoardserver: auth store not available"

}  // namespace unicorv::hoard::hoardserver
