/*
 * Keeps a controller's revision history: snapshots of its data, stored as objects named after a
 * hash of their content. A revision is built with its hash in both name and label, then created;
 * if the name is taken, the stored object is either recognised as the same revision or avoided by
 * a salted hash. Reads in bulk come from the lister, while writes and the check after a name clash
 * go through the client. Ownership is taken and given up by patches that carry the revision's UID.
 */
#include "pkg/controller/history/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/strings/text.h"
#include "machinery/api/equality/semantic.h"
#include "machinery/api/errors/errors.h"
#include "pkg/client/retry/retry.h"
#include "pkg/util/hash/hash.h"

namespace unicorv::pkg::controller::history {

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
using ::unicorv::client::corvane::typed::kStrategicMergePatch;

// 32-bit FNV-1, which multiplies before it xors; the reverse order is FNV-1a and gives other
// values. Revision names and labels are made from the sum, so a change here would make the same
// data hash to a new name beside the stored one.
class Fnv32 final : public util::hash::Hasher {
 public:
  void Reset() override { h_ = 2166136261u; }
  void Write(std::string_view data) override {
    // The bytes are read as unsigned, so one above 127 is not sign-extended into the upper bits by
    // the xor.
    for (unsigned char c : data) {
      h_ *= 16777619u;
      h_ ^= c;
    }
  }
  uint32_t Sum32() const { return h_; }

 private:
  uint32_t h_ = 2166136261u;
};

// The hash label as a signed 32-bit number; none when missing or out of range.
std::optional<int32_t> HashLabel(const Revision& r) {
  auto it = r.ObjectMeta.Labels.find(kControllerRevisionHashLabel);
  if (it == r.ObjectMeta.Labels.end()) return std::nullopt;
  auto v = base::strings::ParseDecimalInt(it->second);
  // NewControllerRevision writes the label from an unsigned hash, so 3000000000 is beyond
  // INT32_MAX and reads as none. EqualRevision then decides by the data alone.
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*v);
}

class ClientsetRevisionClient final : public RevisionClient {
 public:
  explicit ClientsetRevisionClient(std::shared_ptr<::unicorv::client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<Revision, Error> Get(const std::string& ns, const std::string& name) override {
    return cs_->AppsV1beta1()->ControllerRevisions(ns).Get(name, {});
  }
  std::pair<Revision, Error> Create(const std::string& ns, const Revision& r) override {
    return cs_->AppsV1beta1()->ControllerRevisions(ns).Create(r);
  }
  std::pair<Revision, Error> Update(const Revision& r) override {
    return cs_->AppsV1beta1()->ControllerRevisions(r.ObjectMeta.Namespace).Update(r);
  }
  Error Delete(const std::string& ns, const std::string& name) override {
    return cs_->AppsV1beta1()->ControllerRevisions(ns).Delete(name, nullptr);
  }
  std::pair<Revision, Error> Patch(const std::string& ns, const std::string& name, const std::string& patch) override {
    return cs_->AppsV1beta1()->ControllerRevisions(ns).Patch(name, kStrategicMergePatch, patch);
  }

 private:
  std::shared_ptr<::unicorv::client::corvane::Clientset> cs_;
};

}  // namespace

std::shared_ptr<RevisionClient> NewRevisionClient(std::shared_ptr<::unicorv::client::corvane::Clientset> cs) {
  return std::make_shared<ClientsetRevisionClient>(std::move(cs));
}

std::string ControllerRevisionName(std::string_view prefix, uint32_t hash) {
  // The cut bounds the length: 223 characters, a dash and at most ten digits make 234.
  if (prefix.size() > 223) prefix = prefix.substr(0, 223);
  return fmt::format("{}-{}", prefix, hash);
}

uint32_t HashControllerRevision(const Revision& r, std::optional<uint32_t> collision_count) {
  Fnv32 h;
  if (!r.Data.Raw.data.empty()) h.Write(r.Data.Raw.data);
  if (!r.Data.Object.empty()) {
    // A decoded object takes precedence: the reset discards what the raw bytes contributed, so the
    // two are never mixed.
    h.Reset();
    h.Write(util::hash::DeepDump(r.Data.Object.type(), r.Data.Object.record()));
  }
  // The count is hashed as decimal text after the data. No count writes nothing, which is not the
  // same as a count of 0, which writes "0".
  if (collision_count) h.Write(std::to_string(*collision_count));
  return h.Sum32();
}

// Builds a revision in memory without sending it. The selector has to be expressible as a plain
// label map, or its error is returned. No namespace is set here; CreateControllerRevision passes
// the parent's to the client.
base::Result<Revision> NewControllerRevision(const metav1::ObjectMeta& parent, const GroupVersionKind& kind,
                                             const metav1::LabelSelector& selector,
                                             machinery::runtime::RawExtension data, int64_t revision) {
  UNICORV_ASSIGN_OR_RETURN(auto sel, metav1::LabelSelectorAsSelector(&selector));
  machinery::labels::Set labels;
  UNICORV_RETURN_IF_ERROR(machinery::labels::ConvertSelectorToLabelsMap(sel.String(), &labels));
  Revision r;
  r.ObjectMeta.Labels = std::move(labels);
  // The two trailing flags make the parent the controller and let the reference block its
  // deletion.
  r.ObjectMeta.OwnerReferences = {{APIVersionOf(kind), kind.Kind, parent.Name, parent.UID, true, true}};
  r.Data = std::move(data);
  r.Revision = revision;
  // The data must be in place by now. Name and labels do not enter the hash, so they can be filled
  // in from it afterwards.
  uint32_t hash = HashControllerRevision(r, std::nullopt);
  r.ObjectMeta.Name = ControllerRevisionName(parent.Name, hash);
  r.ObjectMeta.Labels[kControllerRevisionHashLabel] = std::to_string(hash);
  return r;
}

// Orders by ascending revision number. The sort is not stable, so revisions with equal numbers may
// end up in either order, and null entries are not allowed.
void SortControllerRevisions(std::vector<RevisionRef>* revisions) {
  std::sort(revisions->begin(), revisions->end(),
            [](const RevisionRef& a, const RevisionRef& b) { return a->Revision < b->Revision; });
}

bool EqualRevision(const Revision* a, const Revision* b) {
  // Two null pointers are equal, and a null never equals a revision.
  if (a == nullptr || b == nullptr) return a == b;
  auto ha = HashLabel(*a), hb = HashLabel(*b);
  // The labels can only prove a difference. Equal hashes may be a collision, and a missing label
  // says nothing, so both cases go on to the data.
  if (ha && hb && *ha != *hb) return false;
  if (a->Data.Raw.data != b->Data.Raw.data) return false;
  // Decoded objects compare semantically: one instant in two zones, or one
  // amount written two ways, is the same revision.
  const machinery::runtime::Object &x = a->Data.Object, &y = b->Data.Object;
  if (x.empty() || y.empty()) return x.empty() && y.empty();
  // The types are compared first because DeepEqual reads both records as the one type it is given.
  return x.type() == y.type() && machinery::api::equality::Semantic().DeepEqual(x.type(), x.record(), y.record());
}

std::vector<RevisionRef> FindEqualRevisions(const std::vector<RevisionRef>& revisions, const Revision& needle) {
  std::vector<RevisionRef> out;
  for (const auto& r : revisions) {
    if (EqualRevision(r.get(), &needle)) out.push_back(r);
  }
  return out;
}

std::pair<std::vector<RevisionRef>, Error> History::ListControllerRevisions(
    const metav1::ObjectMeta& parent, const machinery::labels::Selector& selector) {
  auto [all, err] = lister_.ControllerRevisions(parent.Namespace).List(selector);
  if (err) return {{}, err};
  std::vector<RevisionRef> out;
  for (const auto& r : all) {
    const auto* ref = GetControllerOf(r->ObjectMeta);
    // Revisions without a controller stay in the result next to the parent's own; only those
    // controlled by another UID are left out. The entries are the lister's refs, not copies, so
    // they must not be modified.
    if (ref == nullptr || ref->UID == parent.UID) out.push_back(r);
  }
  return {std::move(out), {}};
}

// Tries names until one is free. The first attempt uses the plain hash, the next ones the hash
// salted with 1, 2 and so on, always taken from the unchanged r. Only the name differs between
// attempts; the hash label stays as r had it. A result other than "already exists", success or
// failure, ends the loop.
std::pair<Revision, Error> History::CreateControllerRevision(const metav1::ObjectMeta& parent, const Revision& r) {
  Revision copy = r;
  for (uint32_t collisions = 0;; ++collisions) {
    uint32_t hash = HashControllerRevision(r, collisions > 0 ? std::optional<uint32_t>(collisions) : std::nullopt);
    copy.ObjectMeta.Name = ControllerRevisionName(parent.Name, hash);
    auto [created, err] = client_->Create(parent.Namespace, copy);
    if (!apierrors::IsAlreadyExists(err)) return {std::move(created), err};
    // A retried create whose first attempt went through finds its own
    // revision under the name: reuse it rather than make a twin.
    auto [existing, get_err] = client_->Get(parent.Namespace, copy.ObjectMeta.Name);
    // If the object under that name differs or cannot be read, the next count is tried.
    if (!get_err && EqualRevision(&existing, &copy)) return {std::move(existing), {}};
  }
}

Error History::DeleteControllerRevision(const Revision& r) {
  return client_->Delete(r.ObjectMeta.Namespace, r.ObjectMeta.Name);
}

std::pair<Revision, Error> History::UpdateControllerRevision(const Revision& r, int64_t revision) {
  Revision work = r;
  Error err = pkg::client::retry::RetryOnConflict(
      pkg::client::retry::kDefaultBackoff,
      [&]() -> Error {
        // With the wanted number already in place, no request is sent. This also ends a retry
        // whose refreshed copy turns out to have it.
        if (work.Revision == revision) return {};
        work.Revision = revision;
        auto [updated, uerr] = client_->Update(work);
        if (!uerr) return {};
        if (auto [cached, lerr] = lister_.ControllerRevisions(work.ObjectMeta.Namespace).Get(work.ObjectMeta.Name);
            !lerr && cached) {
          // After a conflict the same copy would be refused again for its old resource version, so
          // the next attempt starts from the lister's copy and sets the number on that.
          work = *cached;
        }
        // The update's error is returned, not the lister's, because the retry helper decides by it
        // whether to go on.
        return uerr;
      },
      *clock_);
  return {std::move(work), err};
}

std::pair<Revision, Error> History::AdoptControllerRevision(const metav1::ObjectMeta& parent,
                                                            const GroupVersionKind& kind, const Revision& r) {
  // A revision with any controller is refused, even if that controller is the parent itself, and
  // no request is sent.
  if (const auto* owner = GetControllerOf(r.ObjectMeta)) {
    return {Revision{}, Error(base::FailedPrecondition(fmt::format(
                            "attempt to adopt revision owned by {{{} {} {} {}}}", owner->APIVersion, owner->Kind,
                            owner->Name, owner->UID)))};
  }
  // Doubled braces in the format stand for single ones in the JSON. The revision's UID goes along
  // so that the patch applies to this revision and not to another that has since taken its name.
  return client_->Patch(
      parent.Namespace, r.ObjectMeta.Name,
      fmt::format(
          R"({{"metadata":{{"ownerReferences":[{{"apiVersion":"{}","kind":"{}","name":"{}","uid":"{}","controller":true,"blockOwnerDeletion":true}}],"uid":"{}"}}}})",
          APIVersionOf(kind), kind.Kind, parent.Name, parent.UID, r.ObjectMeta.UID));
}

// Removes only the parent's reference, matched by its UID; other owners stay.
std::pair<std::optional<Revision>, Error> History::ReleaseControllerRevision(const metav1::ObjectMeta& parent,
                                                                             const Revision& r) {
  auto [patched, err] =
      client_->Patch(r.ObjectMeta.Namespace, r.ObjectMeta.Name,
                     fmt::format(R"({{"metadata":{{"ownerReferences":[{{"$patch":"delete","uid":"{}"}}],"uid":"{}"}}}})",
                                 parent.UID, r.ObjectMeta.UID));
  // Not found means the revision is gone, and an invalid answer is likewise taken as nothing left
  // to release. The caller sees an empty optional without an error, and so must check it before
  // use.
  if (apierrors::IsNotFound(err) || apierrors::IsInvalid(err)) return {std::nullopt, {}};
  // Any other outcome hands back the server's answer beside its error.
  return {std::move(patched), err};
}

}  // namespace unicorv::pkg::controller::history
