/*
 * Records pod creates, deletes and patches in memory and answers each from a queue of preset
 * errors. Each kind of call has its own record and its own queue, all guarded by one mutex. A call
 * is recorded before its answer is taken, so calls that fail show up in the records as well.
 */
#include "pkg/controller/testing/fake_pod_control.h"

namespace unicorv::pkg::controller::testing {

// Call with mu_ held. After FailCreates({e1, e2}) the first create gets e1, the second e2 and the
// third an empty Error, which is success; an empty Error in the list lets a call succeed before a
// later one fails.
Error FakePodControl::Next(std::deque<Error>* q) {
  if (q->empty()) return {};
  Error e = q->front();
  q->pop_front();
  return e;
}

Error FakePodControl::CreatePods(const std::string& ns, const v1::PodTemplateSpec& tmpl, const Parent&) {
  base::MutexLock l(mu_);
  creates_.push_back({ns, tmpl, std::nullopt, ""});
  return Next(&create_errs_);
}

Error FakePodControl::CreatePodsOnNode(const std::string& node, const std::string& ns,
                                       const v1::PodTemplateSpec& tmpl, const Parent&,
                                       const metav1::OwnerReference* ref) {
  // A ref that fails validation returns here, so it is not recorded and uses up no queued error.
  if (Error e = ValidateControllerRef(ref)) return e;
  base::MutexLock l(mu_);
  creates_.push_back({ns, tmpl, *ref, node});
  return Next(&create_errs_);
}

Error FakePodControl::CreatePodsWithControllerRef(const std::string& ns, const v1::PodTemplateSpec& tmpl,
                                                  const Parent& parent, const metav1::OwnerReference* ref) {
  // The empty node name marks a create that is not bound to a node.
  return CreatePodsOnNode("", ns, tmpl, parent, ref);
}

Error FakePodControl::DeletePod(const std::string& ns, const std::string& name, const Parent&) {
  base::MutexLock l(mu_);
  deletes_.push_back(ns + "/" + name);
  return Next(&delete_errs_);
}

Error FakePodControl::PatchPod(const std::string& ns, const std::string& name, const std::string& patch) {
  base::MutexLock l(mu_);
  patches_.push_back({ns, name, patch});
  return Next(&patch_errs_);
}

void FakePodControl::FailCreates(std::vector<Error> errs) {
  base::MutexLock l(mu_);
  // Replaces errors left from an earlier call instead of adding to them.
  create_errs_.assign(errs.begin(), errs.end());
}
void FakePodControl::FailDeletes(std::vector<Error> errs) {
  base::MutexLock l(mu_);
  delete_errs_.assign(errs.begin(), errs.end());
}
void FakePodControl::FailPatches(std::vector<Error> errs) {
  base::MutexLock l(mu_);
  patch_errs_.assign(errs.begin(), errs.end());
}

std::vector<FakePodControl::Created> FakePodControl::creates() {
  base::MutexLock l(mu_);
  return creates_;
}
std::vector<std::string> FakePodControl::deletes() {
  base::MutexLock l(mu_);
  return deletes_;
}
std::vector<FakePodControl::Patched> FakePodControl::patches() {
  base::MutexLock l(mu_);
  return patches_;
}
// Drops only the records; queued errors stay and still answer later calls.
void FakePodControl::Clear() {
  base::MutexLock l(mu_);
  creates_.clear();
  deletes_.clear();
  patches_.clear();
}

}  // namespace unicorv::pkg::controller::testing
