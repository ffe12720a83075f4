// Records of the Raft library: what peers exchange, what the application
// persists (entries, hard state, snapshots) and the enumerations typing them.
//
// Every record encodes to protocol-buffers bytes that are fixed exactly,
// because the write-ahead log keeps checksums over them:
//   - fields go in ascending field number;
//   - every scalar (integer, enumeration, bool) is written even when zero;
//   - an optional byte field (std::optional) is written only when present, a
//     present empty value as tag plus length 0;
//   - embedded records are always written, even when empty;
//   - repeated fields write one tagged element per member (never packed);
//   - bytes of fields the decoder does not know are kept and written back
//     after the known fields.
//
// Decoding accepts any field order, appends repeated elements and lets a later
// scalar replace an earlier one. Unmarshal first clears the record; on error it
// may be left partly filled.
//
// Thread safety: plain values; no internal synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::hoard::raft::raftpb {

enum EntryType : int32_t {
  EntryNormal = 0,
  EntryConfChange = 1,
};

enum ConfChangeType : int32_t {
  ConfChangeAddNode = 0,
  ConfChangeRemoveNode = 1,
  ConfChangeUpdateNode = 2,
};

enum MessageType : int32_t {
  MsgHup = 0,
  MsgBeat = 1,
  MsgProp = 2,
  MsgApp = 3,
  MsgAppResp = 4,
  MsgVote = 5,
  MsgVoteResp = 6,
  MsgSnap = 7,
  MsgHeartbeat = 8,
  MsgHeartbeatResp = 9,
  MsgUnreachable = 10,
  MsgSnapStatus = 11,
  MsgCheckQuorum = 12,
  MsgTransferLeader = 13,
  MsgTimeoutNow = 14,
  MsgReadIndex = 15,
  MsgReadIndexResp = 16,
  MsgPreVote = 17,
  MsgPreVoteResp = 18,
};

// Names from the tables above; a value outside them prints as its decimal.
std::string ToString(EntryType t);
std::string ToString(ConfChangeType t);
std::string ToString(MessageType t);

struct Entry {
  uint64_t Term = 0;
  uint64_t Index = 0;
  EntryType Type = EntryNormal;
  std::optional<std::string> Data;
  std::string unknown_fields;

  size_t Size() const;
  std::string Marshal() const;
  // REQUIRES: buf holds at least Size() bytes. Returns the count written.
  size_t MarshalTo(uint8_t* buf) const;
  base::Status Unmarshal(std::string_view data);

  friend bool operator==(const Entry&, const Entry&) = default;
};

struct HardState {
  uint64_t Term = 0;
  uint64_t Vote = 0;
  uint64_t Commit = 0;
  std::string unknown_fields;

  size_t Size() const;
  std::string Marshal() const;
  size_t MarshalTo(uint8_t* buf) const;
  base::Status Unmarshal(std::string_view data);

  // Unknown-field bytes take no part in equality.
  friend bool operator==(const HardState& a, const HardState& b) {
    return a.Term == b.Term && a.Vote == b.Vote && a.Commit == b.Commit;
  }
};

inline bool IsEmptyHardState(const HardState& hs) {
  return hs.Term == 0 && hs.Vote == 0 && hs.Commit == 0;
}

struct ConfState {
  std::vector<uint64_t> Nodes;
  std::string unknown_fields;

  size_t Size() const;
  std::string Marshal() const;
  size_t MarshalTo(uint8_t* buf) const;
  base::Status Unmarshal(std::string_view data);

  friend bool operator==(const ConfState&, const ConfState&) = default;
};

struct ConfChange {
  uint64_t ID = 0;
  ConfChangeType Type = ConfChangeAddNode;
  uint64_t NodeID = 0;
  std::optional<std::string> Context;
  std::string unknown_fields;

  size_t Size() const;
  std::string Marshal() const;
  size_t MarshalTo(uint8_t* buf) const;
  base::Status Unmarshal(std::string_view data);

  friend bool operator==(const ConfChange&, const ConfChange&) = default;
};

struct SnapshotMetadata {
  raftpb::ConfState ConfState;
  uint64_t Index = 0;  // last entry the snapshot covers
  uint64_t Term = 0;
  std::string unknown_fields;

  size_t Size() const;
  std::string Marshal() const;
  size_t MarshalTo(uint8_t* buf) const;
  base::Status Unmarshal(std::string_view data);

  friend bool operator==(const SnapshotMetadata&, const SnapshotMetadata&) = default;
};

struct Snapshot {
  std::optional<std::string> Data;
  SnapshotMetadata Metadata;
  std::string unknown_fields;

  size_t Size() const;
  std::string Marshal() const;
  size_t MarshalTo(uint8_t* buf) const;
  base::Status Unmarshal(std::string_view data);

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// A snapshot is empty when it covers no entry, whatever else it holds.
inline bool IsEmptySnap(const Snapshot& s) { return s.Metadata.Index == 0; }

struct Message {
  MessageType Type = MsgHup;
  uint64_t To = 0;
  uint64_t From = 0;
  uint64_t Term = 0;
  uint64_t LogTerm = 0;
  uint64_t Index = 0;
  std::vector<Entry> Entries;
  uint64_t Commit = 0;
  raftpb::Snapshot Snapshot;
  bool Reject = false;
  uint64_t RejectHint = 0;
  std::optional<std::string> Context;
  std::string unknown_fields;

  size_t Size() const;
  std::string Marshal() const;
  size_t MarshalTo(uint8_t* buf) const;
  base::Status Unmarshal(std::string_view data);

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace unicorv::hoard::raft::raftpb
