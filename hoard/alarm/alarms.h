// Raised alarms by type and member, kept in memory and in bucket "alarm" so
// they survive restarts and travel with backend snapshots.
//
// Thread safety: every operation may be called from any thread; the store's
// lock is taken before the backend's batch lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "hoard/mvcc/backend/backend.h"

namespace unicorv::hoard::alarm {

enum class AlarmType : int32_t { kNone = 0, kNoSpace = 1 };

// The alarm record: memberID (field 1) and alarm (field 2), both varints.
struct AlarmMember {
  uint64_t member_id = 0;
  AlarmType alarm = AlarmType::kNone;
  friend bool operator==(const AlarmMember&, const AlarmMember&) = default;
};

// Protobuf wire form, zero fields left out; the bucket key of an alarm.
std::string EncodeAlarmMember(const AlarmMember& m);
base::Result<AlarmMember> DecodeAlarmMember(std::string_view b);

// Supplies the server's current backend, which a snapshot restore replaces.
class BackendGetter {
 public:
  virtual ~BackendGetter() = default;
  virtual mvcc::backend::Backend* Backend() = 0;
};

class AlarmStore {
 public:
  // Loads the stored alarms. The store is returned with the loading error,
  // if any; the alarms read before a bad key stay loaded.
  static std::pair<std::unique_ptr<AlarmStore>, base::Status> New(BackendGetter* bg);

  // Raises; an alarm already raised is returned as it is, nothing written.
  AlarmMember Activate(uint64_t member, AlarmType type);
  // Clears; none when the alarm was not raised.
  std::optional<AlarmMember> Deactivate(uint64_t member, AlarmType type);
  // kNone: every raised alarm. Order not fixed.
  std::vector<AlarmMember> Get(AlarmType type);
  // Reloads the alarms from the getter's backend (a new one, after a
  // snapshot replaced it); the alarms held before are dropped.
  base::Status Restore();

 private:
  explicit AlarmStore(BackendGetter* bg) : bg_(bg) {}

  base::Mutex mu_;
  BackendGetter* bg_;
  std::map<AlarmType, std::map<uint64_t, AlarmMember>> types_ GUARDED_BY(mu_);
};

inline constexpr std::string_view kAlarmBucket = "alarm";

}  // namespace unicorv::hoard::alarm
