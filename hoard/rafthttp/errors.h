// The peer transport's error values. Callers recognise them by kind; the texts
// of ErrPeerVersion and ErrForeignCluster also travel as 412 answer bodies.
#pragma once

#include <string_view>

#include "base/status.h"

namespace unicorv::hoard::rafthttp {

inline constexpr base::ErrorKind kErrPeerVersion{base::Code::kFailedPrecondition, "incompatible version"};
inline const base::Status& ErrPeerVersion() { return base::Sentinel<kErrPeerVersion>(); }
inline constexpr base::ErrorKind kErrForeignCluster{base::Code::kFailedPrecondition, "cluster ID mismatch"};
inline const base::Status& ErrForeignCluster() { return base::Sentinel<kErrForeignCluster>(); }
inline constexpr base::ErrorKind kErrFrameTooLarge{base::Code::kResourceExhausted, "rafthttp: error limit exceeded"};
inline const base::Status& ErrFrameTooLarge() { return base::Sentinel<kErrFrameTooLarge>(); }
inline constexpr base::ErrorKind kErrSenderStopped{base::Code::kCancelled, "stopped"};
inline const base::Status& ErrSenderStopped() { return base::Sentinel<kErrSenderStopped>(); }
inline constexpr base::ErrorKind kErrStreamKindUnsupported{base::Code::kUnimplemented, "unsupported stream type"};
inline const base::Status& ErrStreamKindUnsupported() { return base::Sentinel<kErrStreamKindUnsupported>(); }
inline constexpr base::ErrorKind kErrRemovedMember{base::Code::kPermissionDenied,
    "the member has been permanently removed from the cluster"};
inline const base::Status& ErrRemovedMember() { return base::Sentinel<kErrRemovedMember>(); }
inline constexpr base::ErrorKind kErrUnknownMember{base::Code::kNotFound, "member not found"};
inline const base::Status& ErrUnknownMember() { return base::Sentinel<kErrUnknownMember>(); }
// The clean end of a stream (before a frame's first byte).
inline constexpr base::ErrorKind kErrEOF{base::Code::kOutOfRange, "EOF"};
inline const base::Status& ErrEOF() { return base::Sentinel<kErrEOF>(); }

// A peer refuses a request with 412 and the message of kErrPeerVersion or
// kErrForeignCluster as the body: the wire carries only the text, and this is
// the one place that reads a kind back from it. Null for any other body.
inline const base::ErrorKind* PeerRefusalKind(std::string_view body) {
  if (body == kErrPeerVersion.message()) return &kErrPeerVersion;
  if (body == kErrForeignCluster.message()) return &kErrForeignCluster;
  return nullptr;
}

}  // namespace unicorv::hoard::rafthttp
