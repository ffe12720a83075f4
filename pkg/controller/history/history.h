// Controller revision history: the successive versions of a controller's
// pod template kept as ControllerRevision objects owned by the controller's
// object (the parent), named by their content hash.
//
// Thread safety: stateless; one History serves every worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/listers/apps/v1beta1/listers.h"
#include "machinery/labels/labels.h"
#include "pkg/controller/controller_ref_manager.h"

namespace unicorv::pkg::controller::history {

using Revision = apps::ControllerRevision;
using RevisionRef = std::shared_ptr<const Revision>;

inline constexpr char kControllerRevisionHashLabel[] = "controller.corvane.internal/hash";

// "<prefix>-<hash>", the prefix cut to 223 bytes.
std::string ControllerRevisionName(std::string_view prefix, uint32_t hash);
// FNV-1 (not 1a) over the decoded object's deep dump, or else the raw
// bytes, then the counter's decimal digits when given.
uint32_t HashControllerRevision(const Revision& r, std::optional<uint32_t> collision_count);
// An unsaved revision owned by `parent`, labelled by the selector's labels
// and its hash; the selector must be a plain label map.
base::Result<Revision> NewControllerRevision(const metav1::ObjectMeta& parent, const GroupVersionKind& kind,
                                             const metav1::LabelSelector& selector,
                                             machinery::runtime::RawExtension data, int64_t revision);
void SortControllerRevisions(std::vector<RevisionRef>* revisions);
// Absent equals only absent; differing hash labels are unequal; else the
// raw bytes and the decoded objects (semantically) decide.
bool EqualRevision(const Revision* a, const Revision* b);
std::vector<RevisionRef> FindEqualRevisions(const std::vector<RevisionRef>& revisions, const Revision& needle);

// The API calls of the history.
class RevisionClient {
 public:
  virtual ~RevisionClient() = default;
  virtual std::pair<Revision, Error> Get(const std::string& ns, const std::string& name) = 0;
  virtual std::pair<Revision, Error> Create(const std::string& ns, const Revision& r) = 0;
  virtual std::pair<Revision, Error> Update(const Revision& r) = 0;
  virtual Error Delete(const std::string& ns, const std::string& name) = 0;
  virtual std::pair<Revision, Error> Patch(const std::string& ns, const std::string& name, const std::string& patch) = 0;
};
std::shared_ptr<RevisionClient> NewRevisionClient(std::shared_ptr<::unicorv::client::corvane::Clientset> cs);

class History {
 public:
  History(std::shared_ptr<RevisionClient> client, ::unicorv::client::listers::apps::v1beta1::ControllerRevisionLister lister,
          base::clock::Clock* clock = nullptr)
      : client_(std::move(client)), lister_(std::move(lister)),
        clock_(clock ? clock : &base::clock::RealClock::Get()) {}

  // The parent's own revisions and the orphans that match.
  std::pair<std::vector<RevisionRef>, Error> ListControllerRevisions(const metav1::ObjectMeta& parent,
                                                                     const machinery::labels::Selector& selector);
  // Named by its hash; a taken name is reused when it holds an equal
  // revision (a retried create), else the next counter is tried.
  std::pair<Revision, Error> CreateControllerRevision(const metav1::ObjectMeta& parent, const Revision& r);
  Error DeleteControllerRevision(const Revision& r);
  // Sets the revision number, retrying conflicts on the cached copy.
  std::pair<Revision, Error> UpdateControllerRevision(const Revision& r, int64_t revision);
  std::pair<Revision, Error> AdoptControllerRevision(const metav1::ObjectMeta& parent, const GroupVersionKind& kind,
                                                     const Revision& r);
  // Gone (NotFound) or refused as invalid counts as released: no revision,
  // no error. Any other outcome is the server's answer beside its error.
  std::pair<std::optional<Revision>, Error> ReleaseControllerRevision(const metav1::ObjectMeta& parent,
                                                                      const Revision& r);

 private:
  std::shared_ptr<RevisionClient> client_;
  ::unicorv::client::listers::apps::v1beta1::ControllerRevisionLister lister_;
  base::clock::Clock* clock_;
};

}  // namespace unicorv::pkg::controller::history
