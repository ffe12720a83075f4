/*
 * Answers image requests by calling the engine client and reshaping its records into runtime API
 * messages. Listing uses the engine's short summaries, while status inspects a single image and so
 * can also report its user. A pull is followed by an inspect that finds the reference to return,
 * and a removal starts with an inspect that decides between removing tags and removing the image
 * as named.
 */
#include "pkg/corvlet/devedaruza/image_service.h"

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/devedaruza/helpers.h"

namespace unicorv::pkg::corvlet::devedaruza {

using base::strings::Quote;

namespace {

// Sets neither uid nor username, so a listed image says less than the same image from FromDetails.
rt::Image FromSummary(const libdocker::EngineImageSummary& i) {
  rt::Image out;
  out.set_id(i.Id);
  for (const auto& t : i.RepoTags) out.add_repo_tags(t);
  for (const auto& d : i.RepoDigests) out.add_repo_digests(d);
  out.set_size(static_cast<uint64_t>(i.VirtualSize));
  return out;
}

base::Result<rt::Image> FromDetails(const libdocker::EngineImageDetails& i) {
  // Checked first because the user is read through Config below.
  if (!i.Config) return base::InvalidArgument("unable to convert a nil pointer to a runtime API image");
  rt::Image out;
  out.set_id(i.Id);
  for (const auto& t : i.RepoTags) out.add_repo_tags(t);
  for (const auto& d : i.RepoDigests) out.add_repo_digests(d);
  out.set_size(static_cast<uint64_t>(i.VirtualSize));
  auto [uid, name] = GetUserFromImageUser(i.Config->User);
  // The uid is a message of its own, so user "0" (uid set to 0) stays distinct from a named or
  // empty user (uid unset).
  if (uid) out.mutable_uid()->set_value(*uid);
  out.set_username(name);
  return out;
}

}  // namespace

base::Result<std::string> GetImageRef(libdocker::Interface& client, const Ctx& ctx, const std::string& image) {
  UNICORV_ASSIGN_OR_RETURN(auto img, client.InspectImageByRef(ctx, image));
  if (!img.RepoDigests.empty()) return img.RepoDigests[0];
  return img.Id;
}

base::Status FilterHTTPError(const base::Status& err, const std::string& /*image*/) {
  // A registry behind a gateway that failed: the pull may work later.
  if (base::Is(err, libdocker::kErrRegistryGateway)) return base::Unavailable("RegistryUnavailable: " + err.message());
  return err;
}

base::Result<std::vector<rt::Image>> ImageService::ListImages(const Ctx& ctx, const rt::ImageFilter* f) {
  libdocker::EngineImageListOptions o;
  if (f && f->has_image()) o.MatchName = f->image().image();
  UNICORV_ASSIGN_OR_RETURN(auto listed, client_.ListImages(ctx, o));
  std::vector<rt::Image> out;
  for (const auto& i : listed) out.push_back(FromSummary(i));
  return out;
}

base::Result<std::optional<rt::Image>> ImageService::ImageStatus(const Ctx& ctx, const rt::ImageSpec& spec) {
  auto img = client_.InspectImageByRef(ctx, spec.image());
  if (!img.ok()) {
    // Absence is a successful answer with no value; other failures stay errors.
    if (libdocker::IsImageNotFoundError(img.status())) return std::optional<rt::Image>();
    return img.status();
  }
  UNICORV_ASSIGN_OR_RETURN(auto out, FromDetails(*img));
  return std::optional<rt::Image>(std::move(out));
}

base::Result<std::string> ImageService::PullImage(const Ctx& ctx, const rt::ImageSpec& spec,
                                                   const rt::AuthConfig* auth) {
  libdocker::EngineAuthConfig a;
  if (auth) {
    a.Username = auth->username();
    a.Password = auth->password();
    a.ServerAddress = auth->server_address();
    a.IdentityToken = auth->identity_token();
    a.RegistryToken = auth->registry_token();
  }
  if (auto st = client_.PullImage(ctx, spec.image(), a, {}); !st.ok()) return FilterHTTPError(st, spec.image());
  // If this inspect fails the call reports an error although the image was pulled.
  return GetImageRef(client_, ctx, spec.image());
}

base::Status ImageService::RemoveImage(const Ctx& ctx, const rt::ImageSpec& spec) {
  libdocker::EngineImageRemoveOptions o;
  o.PruneChildren = true;
  auto img = client_.InspectImageByID(ctx, spec.image());
  // The engine refuses to remove by ID, without force, an image tagged in several repositories, so
  // each tag is removed by itself: "a:1" and "b:1" take two calls.
  if (img.ok() && img->RepoTags.size() > 1) {
    for (const auto& tag : img->RepoTags) {
      auto r = client_.RemoveImage(ctx, tag, o);
      // A tag that vanished meanwhile is skipped. Any other error stops the loop with the earlier
      // tags already gone, and a repeated call goes on with those left.
      if (!r.ok() && !libdocker::IsImageNotFoundError(r.status())) return r.status();
    }
    return base::OkStatus();
  }
  // Not-found goes on to the removal below, since the inspect looked the name up as an ID and it
  // may be a tag.
  if (!img.ok() && !libdocker::IsImageNotFoundError(img.status())) return img.status();
  auto r = client_.RemoveImage(ctx, spec.image(), o);
  if (!r.ok() && !libdocker::IsImageNotFoundError(r.status())) return r.status();
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::devedaruza
