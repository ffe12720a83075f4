// A pod control that records what a controller asked for and answers with
// the errors a test sets, for the decisions of controllers without a server.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pkg/controller/controller_utils.h"

namespace unicorv::pkg::controller::testing {

class FakePodControl final : public PodControlInterface {
 public:
  struct Created {
    std::string ns;
    v1::PodTemplateSpec tmpl;
    std::optional<metav1::OwnerReference> ref;
    std::string node;
  };
  struct Patched {
    std::string ns, name, patch;
  };

  Error CreatePods(const std::string& ns, const v1::PodTemplateSpec& tmpl, const Parent& parent) override;
  Error CreatePodsOnNode(const std::string& node, const std::string& ns, const v1::PodTemplateSpec& tmpl,
                         const Parent& parent, const metav1::OwnerReference* ref) override;
  Error CreatePodsWithControllerRef(const std::string& ns, const v1::PodTemplateSpec& tmpl, const Parent& parent,
                                    const metav1::OwnerReference* ref) override;
  Error DeletePod(const std::string& ns, const std::string& name, const Parent& parent) override;
  Error PatchPod(const std::string& ns, const std::string& name, const std::string& patch) override;

  // Answers for the next calls, in order; then success.
  void FailCreates(std::vector<Error> errs);
  void FailDeletes(std::vector<Error> errs);
  void FailPatches(std::vector<Error> errs);

  std::vector<Created> creates();
  std::vector<std::string> deletes();  // pod keys
  std::vector<Patched> patches();
  void Clear();

 private:
  static Error Next(std::deque<Error>* q);
  base::Mutex mu_;
  std::vector<Created> creates_ GUARDED_BY(mu_);
  std::vector<std::string> deletes_ GUARDED_BY(mu_);
  std::vector<Patched> patches_ GUARDED_BY(mu_);
  std::deque<Error> create_errs_ GUARDED_BY(mu_);
  std::deque<Error> delete_errs_ GUARDED_BY(mu_);
  std::deque<Error> patch_errs_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::controller::testing
