/*
 * Creates and deletes mirror pods through the API client, and classifies pods by their annotations
 * and source. Creation stamps a copy of the pod with the hash that GetPodHash reads from it, and
 * the presence of that stamp is what IsMirrorPod tests later. Deletion works from the full name,
 * split into name and namespace.
 */
#include "pkg/corvlet/pod/mirror_client.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/api/errors/errors.h"
#include "pkg/corvlet/types/types.h"

namespace unicorv::pkg::corvlet::pod {
namespace {

using base::strings::Quote;

class BasicMirrorClient final : public MirrorClient {
 public:
  explicit BasicMirrorClient(std::shared_ptr<client::corvane::Clientset> c) : client_(std::move(c)) {}

  base::Status CreateMirrorPod(const v1::Pod& pod) override {
    if (!client_) return base::OkStatus();
    v1::Pod copy = pod;
    // A pod without a hash still gets the key, with an empty value, so IsMirrorPod recognises its
    // copy too.
    copy.ObjectMeta.Annotations[types::kConfigMirrorAnnotationKey] = GetPodHash(pod);
    copy.ObjectMeta.ResourceVersion.clear();
    auto [created, err] = client_->CoreV1()->Pods(copy.ObjectMeta.Namespace).Create(copy);
    return err.ToStatus();
  }

  base::Status DeleteMirrorPod(const std::string& full_name, const std::string& uid) override {
    if (!client_) return base::OkStatus();
    auto parts = types::ParsePodFullName(full_name);
    if (!parts.ok()) {
      base::LogError("Failed to parse a pod full name {}", Quote(full_name));
      return parts.status();
    }
    UNICORV_V(2)("Deleting a mirror pod {}", Quote(full_name));
    machinery::apis::meta::v1::DeleteOptions opts;
    // Zero asks for removal at once, with no grace period.
    opts.GracePeriodSeconds = 0;
    if (!uid.empty()) opts.Preconditions = machinery::apis::meta::v1::Preconditions{.UID = uid};
    auto err = client_->CoreV1()->Pods(parts->second).Delete(parts->first, &opts);
    // Not found means the mirror is already gone, conflict that the name now belongs to another
    // UID; both count as done. Other failures are only logged, so with a client an error return
    // means the full name did not parse.
    if (err && !machinery::api::errors::IsNotFound(err) && !machinery::api::errors::IsConflict(err)) {
      base::LogError("Failed deleting a mirror pod {}: {}", Quote(full_name), err.Text());
    }
    return base::OkStatus();
  }

 private:
  std::shared_ptr<client::corvane::Clientset> client_;
};

}  // namespace

std::shared_ptr<MirrorClient> NewBasicMirrorClient(std::shared_ptr<client::corvane::Clientset> client) {
  return std::make_shared<BasicMirrorClient>(std::move(client));
}

std::string GetPodHash(const v1::Pod& pod) {
  const auto& a = pod.ObjectMeta.Annotations;
  auto it = a.find(types::kConfigHashAnnotationKey);
  return it == a.end() ? std::string() : it->second;
}

bool IsMirrorPod(const v1::Pod& pod) { return pod.ObjectMeta.Annotations.contains(types::kConfigMirrorAnnotationKey); }

bool IsStaticPod(const v1::Pod& pod) {
  auto source = types::GetPodSource(pod);
  return source.ok() && *source != types::kApiserverSource;
}

}  // namespace unicorv::pkg::corvlet::pod
