// The peer transport's error values. Callers compare them with ==; the texts
// of ErrPeerVersion and ErrForeignCluster also travel as 412 answer bodies.
#pragma once

#include "base/status.h"

namespace unicorv::hoard::rafthttp {

const base::Status& ErrPeerVersion();            // "incompatible version"
const base::Status& ErrForeignCluster();         // "cluster ID mismatch"
const base::Status& ErrFrameTooLarge();          // "rafthttp: error limit exceeded"
const base::Status& ErrSenderStopped();          // "stopped"
const base::Status& ErrStreamKindUnsupported();  // "unsupported stream type"
const base::Status& ErrRemovedMember();          // "the member has been permanently removed from the cluster"
const base::Status& ErrUnknownMember();          // "member not found"
// The clean end of a stream (before a frame's first byte).
const base::Status& ErrEOF();                    // "EOF"

}  // namespace unicorv::hoard::rafthttp
