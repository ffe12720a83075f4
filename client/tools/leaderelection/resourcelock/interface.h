// Lock objects for leader election: a small JSON record kept in an
// annotation of an ordinary API object (an Endpoints object or a ConfigMap).
// The API server's resource-version check on Update makes at most one
// concurrent writer win.
//
// Thread safety: a lock is used by its elector's thread only.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/status.h"
#include "client/corvane/clientset.h"
#include "client/tools/record/event.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::client::tools::leaderelection::resourcelock {

using Error = ::unicorv::machinery::util::errors::Error;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

inline constexpr char kLeaderElectionRecordAnnotationKey[] = "control-plane.alpha.corvane.internal/leader";
inline constexpr char kEndpointsResourceLock[] = "endpoints";
inline constexpr char kConfigMapsResourceLock[] = "configmaps";

struct LeaderElectionRecord {
  std::string HolderIdentity;
  int32_t LeaseDurationSeconds = 0;
  metav1::Time AcquireTime;
  metav1::Time RenewTime;
  int32_t LeaderTransitions = 0;
  bool operator==(const LeaderElectionRecord&) const = default;
};
UNICORV_DECLARE_RECORD(LeaderElectionRecord);

base::Result<std::string> EncodeRecord(const LeaderElectionRecord& r);
base::Result<LeaderElectionRecord> DecodeRecord(std::string_view text);

struct ResourceLockConfig {
  std::string Identity;
  std::shared_ptr<record::EventRecorder> EventRecorder;  // may be null
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Error Create(const LeaderElectionRecord& r) = 0;
  virtual std::string Describe() const = 0;
  // The stored record (empty when the object has no annotation yet); a
  // NotFound status error when the object does not exist.
  virtual std::pair<LeaderElectionRecord, Error> Get() = 0;
  virtual std::string Identity() const = 0;
  virtual void RecordEvent(const std::string& text) = 0;
  // Writes into the object last read or created, at its resource version.
  virtual Error Update(const LeaderElectionRecord& r) = 0;
};

// "endpoints" or "configmaps" on the object ns/name; no API call is made.
base::Result<std::unique_ptr<Interface>> New(const std::string& kind, const std::string& ns, const std::string& name,
                                             std::shared_ptr<corvane::Clientset> client, ResourceLockConfig config);

}  // namespace unicorv::client::tools::leaderelection::resourcelock
