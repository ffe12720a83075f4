/*
 * Supplies each transport error as a function returning a reference to one status object, built on
 * the first call and shared by every later one.
 */
#include "hoard/rafthttp/errors.h"

namespace unicorv::hoard::rafthttp {
namespace {

// Allocates anew on each call. That a value is made once comes from the function-local statics
// below, whose initialisation runs a single time even when threads race to the first call.
const base::Status& Make(base::Code code, const char* text) {
  // Each value is made once and never freed, so references stay valid.
  return *new base::Status(code, text);
}

}  // namespace

const base::Status& ErrPeerVersion() {
  static const base::Status& s = Make(base::Code::kFailedPrecondition, "incompatible version");
  return s;
}
// Has the same code as ErrPeerVersion, so only the text tells the two apart.
const base::Status& ErrForeignCluster() {
  static const base::Status& s = Make(base::Code::kFailedPrecondition, "cluster ID mismatch");
  return s;
}
const base::Status& ErrFrameTooLarge() {
  static const base::Status& s = Make(base::Code::kResourceExhausted, "rafthttp: error limit exceeded");
  return s;
}
const base::Status& ErrSenderStopped() {
  static const base::Status& s = Make(base::Code::kCancelled, "stopped");
  return s;
}
const base::Status& ErrStreamKindUnsupported() {
  static const base::Status& s = Make(base::Code::kUnimplemented, "unsupported stream type");
  return s;
}
const base::Status& ErrRemovedMember() {
  static const base::Status& s =
      Make(base::Code::kPermissionDenied, "the member has been permanently removed from the cluster");
  return s;
}
const base::Status& ErrUnknownMember() {
  static const base::Status& s = Make(base::Code::kNotFound, "member not found");
  return s;
}
const base::Status& ErrEOF() {
  static const base::Status& s = Make(base::Code::kOutOfRange, "EOF");
  return s;
}

}  // namespace unicorv::hoard::rafthttp
