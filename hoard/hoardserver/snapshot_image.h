// The database half of a snapshot sent to a follower: a stream that a
// thread of its own writes out while the transport reads it, so that the
// database is never held whole.
//
// Thread safety: the stream has one reader.
#pragma once

#include <cstdint>
#include <memory>

#include "hoard/mvcc/backend/backend.h"
#include "hoard/pkg/ioutil/ioutil.h"

namespace unicorv::hoard::hoardserver {

// `db` as a complete database file for the member `to`. The stream ends as
// the write did: at its end once every byte is out, else with the write's
// error. `db` is closed after the write; a failed close does not undo a
// whole image.
std::unique_ptr<pkg::ioutil::ReadCloser> NewSnapshotImage(std::shared_ptr<mvcc::backend::Snapshot> db, uint64_t to);

}  // namespace unicorv::hoard::hoardserver
