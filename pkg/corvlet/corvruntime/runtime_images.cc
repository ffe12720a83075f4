/*
 * Turns the manager's image calls into requests on the image service and its replies into
 * container types. A pull first looks up credentials for the image's repository and may then make
 * several attempts, while the other calls make one request each. Nothing is kept between calls, so
 * they need no particular order, and failures come back as a status.
 */
#include "pkg/corvlet/corvruntime/runtime_images.h"

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/errors/errors.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/util/parsers/parsers.h"

namespace unicorv::pkg::corvlet::corvruntime {

namespace rt = ::runtime;
using base::strings::Quote;

base::Result<std::string> RuntimeImages::Pull(const container::ImageSpec& image,
                                              const std::vector<v1::Secret>& secrets) {
  // Parsing serves the credential lookup, which wants the repository; the request below carries
  // the image name as it was given. A name that can't be parsed fails before the service is
  // called.
  UNICORV_ASSIGN_OR_RETURN(auto named, pkg::util::parsers::ParseImageName(image.Image));
  std::vector<container::RegistryCredential> creds;
  if (credentials_) {
    UNICORV_ASSIGN_OR_RETURN(creds, credentials_->Lookup(named.Repository, secrets));
  }
  rt::ImageSpec spec;
  spec.set_image(image.Image);
  // Reached with no credential source as well as with a lookup that matched nothing; a null auth
  // makes the pull anonymous.
  if (creds.empty()) {
    UNICORV_V(3)("Pulling image {} without credentials", Quote(image.Image));
    auto ref = service_.PullImage(spec, nullptr);
    if (!ref.ok()) base::LogError("Pull image {} failed: {}", Quote(image.Image), ref.status().message());
    return ref;
  }
  std::vector<machinery::util::errors::Error> failures;
  // Lookup order decides which credential wins. If the second of three works, its reference is
  // returned at once, the third goes unused and the first one's failure is dropped.
  for (const auto& cred : creds) {
    const container::RegistryAuth c = cred.Get();
    rt::AuthConfig auth;
    auth.set_username(c.Username);
    auth.set_password(c.Password);
    auth.set_auth(c.Auth);
    auth.set_server_address(c.ServerAddress);
    auth.set_identity_token(c.IdentityToken);
    auth.set_registry_token(c.RegistryToken);
    auto ref = service_.PullImage(spec, &auth);
    if (ref.ok()) return ref;
    failures.emplace_back(ref.status());
  }
  return machinery::util::errors::NewAggregate(failures).ToStatus();
}

base::Result<std::string> RuntimeImages::Ref(const container::ImageSpec& image) {
  rt::ImageSpec spec;
  spec.set_image(image.Image);
  auto img = service_.ImageStatus(spec);
  if (!img.ok()) {
    base::LogError("ImageStatus for image {} failed: {}", Quote("{" + image.Image + "}"), img.status().message());
    return img.status();
  }
  // An absent image is a success with an empty string, so callers must test the value as well as
  // the status.
  if (!*img) return std::string();
  if ((*img)->repo_digests_size() > 0) return (*img)->repo_digests(0);
  return (*img)->id();
}

base::Result<std::vector<container::Image>> RuntimeImages::List() {
  auto all = service_.ListImages(nullptr);
  if (!all.ok()) {
    base::LogError("ListImages failed: {}", all.status().message());
    return all.status();
  }
  std::vector<container::Image> out;
  for (const auto& i : *all) {
    out.push_back({i.id(), {i.repo_tags().begin(), i.repo_tags().end()},
                   {i.repo_digests().begin(), i.repo_digests().end()}, static_cast<int64_t>(i.size())});
  }
  return out;
}

base::Status RuntimeImages::Remove(const container::ImageSpec& image) {
  rt::ImageSpec spec;
  spec.set_image(image.Image);
  auto s = service_.RemoveImage(spec);
  if (!s.ok()) base::LogError("Remove image {} failed: {}", Quote(image.Image), s.message());
  return s;
}

base::Result<container::ImageStats> RuntimeImages::Stats() {
  auto all = service_.ListImages(nullptr);
  if (!all.ok()) {
    base::LogError("ListImages failed: {}", all.status().message());
    return all.status();
  }
  container::ImageStats stats;
  // Sizes are added image by image, with no allowance for layers that images share.
  for (const auto& i : *all) stats.TotalStorageBytes += i.size();
  return stats;
}

base::Result<std::pair<std::optional<int64_t>, std::string>> RuntimeImages::User(const std::string& image) {
  rt::ImageSpec spec;
  spec.set_image(image);
  UNICORV_ASSIGN_OR_RETURN(auto img, service_.ImageStatus(spec));
  // Presence is tested, not the value, so an explicit UID of 0 counts as an answer and still wins
  // over a user name.
  if (img && img->has_uid()) return std::make_pair(std::optional<int64_t>(img->uid().value()), std::string());
  if (img && !img->username().empty()) return std::make_pair(std::optional<int64_t>(), img->username());
  // An absent image ends here too, so a UID of 0 doesn't prove that the image exists.
  return std::make_pair(std::optional<int64_t>(0), std::string());
}

}  // namespace unicorv::pkg::corvlet::corvruntime
