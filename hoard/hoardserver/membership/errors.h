// The configuration-change check's answers, recognised by kind (base::Is).
// Header-only, so the API layer maps them without linking the membership.
#pragma once

#include "base/status.h"

namespace unicorv::hoard::hoardserver::membership {

inline constexpr base::ErrorKind kErrIDRemoved{base::Code::kFailedPrecondition, "membership: ID removed"};
inline const base::Status& ErrIDRemoved() { return base::Sentinel<kErrIDRemoved>(); }
inline constexpr base::ErrorKind kErrIDExists{base::Code::kAlreadyExists, "membership: ID exists"};
inline const base::Status& ErrIDExists() { return base::Sentinel<kErrIDExists>(); }
inline constexpr base::ErrorKind kErrIDNotFound{base::Code::kNotFound, "membership: ID not found"};
inline const base::Status& ErrIDNotFound() { return base::Sentinel<kErrIDNotFound>(); }
inline constexpr base::ErrorKind kErrPeerURLExists{base::Code::kAlreadyExists, "membership: peerURL exists"};
inline const base::Status& ErrPeerURLExists() { return base::Sentinel<kErrPeerURLExists>(); }
// A change whose context is no member record of its node, or whose type is
// none of add, remove and update: refused before it is proposed, and an
// error (never the end of the process) should one be applied.
inline constexpr base::ErrorKind kErrInvalidChange{base::Code::kInvalidArgument,
                                                   "membership: invalid configuration change"};

}  // namespace unicorv::hoard::hoardserver::membership
