// Images: pulls through the program's "fetch" with the credentials in a
// throw-away configuration directory, everything else through the API.
#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/rkt/image_store.h"
#include "pkg/credentialprovider/provider.h"
#include "pkg/util/parsers/parsers.h"

namespace unicorv::pkg::corvlet::rkt {
namespace {

using base::strings::Quote;

// Turns image names into store lookups, and pulls into a run of rkt's "fetch" followed by such a
// lookup. ListMatchingImages is the centre: it searches by repository and version and puts the
// newest import first, and the methods that resolve one image take the first entry of its answer.
// PullImage writes the credentials to a temporary directory that lives only as long as the call,
// then asks GetImageID what the store now holds. ListImages and ImageStats skip the matching and
// read the whole store.
constexpr char kDockerHubIndex[] = "index.docker.io";
constexpr char kRegistryURLAnno[] = "appc.io/docker/registryurl";
constexpr char kRepositoryAnno[] = "appc.io/docker/repository";

// Expects a character that is already lower case; capitals are refused.
bool IsACIdentChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("-._~/", c); }

// Lowers the case, puts '_' for each character outside the set, then trims separators at both
// ends. "/library/BusyBox+" becomes "/library/busybox_" and then "library/busybox". A name made up
// only of separators and replaced characters ends up empty, which the caller has to handle.
std::string ToACIdentifier(const std::string& s) {
  std::string out;
  for (char ch : s) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.push_back(IsACIdentChar(c) ? c : '_');
  }
  // '_' is in this set, so a replaced character at either end is trimmed as well.
  auto sep = [](char c) { return std::strchr("-._~/", c) != nullptr; };
  while (!out.empty() && sep(out.front())) out.erase(out.begin());
  while (!out.empty() && sep(out.back())) out.pop_back();
  return out;
}

std::string BuildImageName(const v1alpha::Image& img) {
  std::string registry, repository;
  for (const auto& a : img.annotations()) {
    if (a.key() == kRegistryURLAnno) registry = a.value();
    if (a.key() == kRepositoryAnno) repository = a.value();
  }
  // Both annotations are needed: "reg" and "library/busybox" at version "1.0" give
  // "reg/library/busybox:1.0". With either one absent or empty, the image's own name is used.
  if (!registry.empty() && !repository.empty()) return fmt::format("{}/{}:{}", registry, repository, img.version());
  return fmt::format("{}:{}", img.name(), img.version());
}

// The credentials file: one line, members in a fixed order.
std::string DockerAuthJSON(const std::string& registry, const std::string& user, const std::string& password) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  w.StartObject();
  w.Key("rktKind");
  w.String("dockerAuth");
  w.Key("rktVersion");
  w.String("v1");
  w.Key("registries");
  w.StartArray();
  // Passed with its length, and escaped by the writer, so a quote or backslash in this or the
  // credentials cannot break the JSON.
  w.String(registry.c_str(), static_cast<rapidjson::SizeType>(registry.size()));
  w.EndArray();
  w.Key("credentials");
  w.StartObject();
  w.Key("user");
  w.String(user.c_str(), static_cast<rapidjson::SizeType>(user.size()));
  w.Key("password");
  w.String(password.c_str(), static_cast<rapidjson::SizeType>(password.size()));
  w.EndObject();
  w.EndObject();
  return b.GetString();
}

base::Status WriteDockerAuthConfig(const std::string& image, const credentialprovider::LookupResult& creds,
                                   const std::string& user_config_dir) {
  // No credentials is not an error: nothing is written and the fetch goes ahead without them.
  if (!creds.Found || creds.Configs.empty()) return base::OkStatus();
  // Only the first of the matching configurations is used; the others are not tried if the fetch
  // fails.
  const credentialprovider::AuthConfig auth = credentialprovider::LazyProvide(creds.Configs.front());
  const std::string& user = auth.Username;
  const std::string& password = auth.Password;
  std::string registry = kDockerHubIndex;
  // Two slashes mean that the name starts with a registry: "reg/team/app" gives "reg", while
  // "team/app" and "busybox" keep the default index.
  if (std::count(image.begin(), image.end(), '/') == 2) registry = image.substr(0, image.find('/'));
  std::string dir = user_config_dir + "/auth.d";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    auto made = base::MakeDirs(dir, 0700);
    std::error_code ec;
    // Sets the mode again because the umask can take bits away from the one asked for at creation.
    if (made.ok()) std::filesystem::permissions(dir, std::filesystem::perms(0700), ec);
    if (!made.ok() || ec) {
      const std::string why = made.ok() ? ec.message() : std::string(made.message());
      base::LogError("rkt: Cannot create auth dir: {}", why);
      return base::Internal(fmt::format("rkt: Cannot create auth dir: {}", why));
    }
  }
  std::string file = dir + "/" + registry + ".json";
  // The file holds the password in plain text, hence access for the owner only.
  if (auto s = base::WriteFileAtomic(file, DockerAuthJSON(registry, user, password), 0600); !s.ok()) {
    base::LogError("rkt: Cannot write docker auth config file: {}", s.message());
    return s;
  }
  return base::OkStatus();
}

}  // namespace

// The comparison is strict, as the sort requires; images imported at the same time count as equal
// and keep their listed order, also when the arguments are swapped.
bool SortByImportTime(const v1alpha::Image& a, const v1alpha::Image& b) {
  return a.import_timestamp() < b.import_timestamp();
}

base::Result<v1alpha::ListImagesResponse> ImageStore::ListMatchingImages(const std::string& image, bool detail) {
  UNICORV_ASSIGN_OR_RETURN(auto name, util::parsers::ParseImageName(image));
  std::string tag = name.Tag;
  // "busybox" is looked up as version "latest"; a name with a digest does not get this default.
  if (tag.empty() && name.Digest.empty()) tag = "latest";
  v1alpha::ListImagesRequest req;
  req.set_detail(detail);
  // Each call adds a filter of its own. rkt joins the conditions within a filter by AND and
  // separate filters by OR, so an image may match under either spelling of the repository but
  // needs the version in both cases.
  auto add = [&](const std::string& keyword) {
    auto* f = req.add_filters();
    f->add_keywords(keyword);
    auto* l = f->add_labels();
    l->set_key("version");
    l->set_value(tag);
  };
  add(name.Repository);
  std::string ident = ToACIdentifier(name.Repository);
  if (ident.empty()) {
    base::LogWarning("could not convert {} to an aci identifier: the identifier is empty", name.Repository);
  } else {
    add(ident);
  }
  auto resp = core_.apisvc->ListImages(req, core_.RequestDeadline());
  if (!resp.ok()) return base::Unavailable(fmt::format("couldn't list images: {}", resp.status().message()));
  auto* imgs = resp->mutable_images();
  // Callers rely on this order when they take `images(0)`. The swapped arguments reverse it:
  // import times 10, 30, 20 come out as 30, 20, 10.
  std::stable_sort(imgs->begin(), imgs->end(),
                   [](const v1alpha::Image& a, const v1alpha::Image& b) { return SortByImportTime(b, a); });
  return std::move(resp).value();
}

base::Result<std::string> ImageStore::GetImageManifest(const std::string& image) {
  // Asks for detail because the manifest is read from the answer; the lookups that need only an ID
  // leave it off.
  UNICORV_ASSIGN_OR_RETURN(auto resp, ListMatchingImages(image, true));
  if (resp.images().empty()) return base::NotFound(fmt::format("cannot find the image {}", Quote(image)));
  return resp.images(0).manifest();
}

base::Result<std::string> ImageStore::PullImage(const container::ImageSpec& image,
                                             const std::vector<v1::Secret>& pull_secrets) {
  const std::string& img = image.Image;
  UNICORV_ASSIGN_OR_RETURN(auto name, util::parsers::ParseImageName(img));
  UNICORV_ASSIGN_OR_RETURN(auto keyring, credentialprovider::MakeDockerKeyring(pull_secrets, core_.o.keyring));
  auto creds = keyring->Lookup(name.Repository);
  if (!creds.Found) {
    UNICORV_V(1)("Pulling image {} without credentials", img);
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "credvane-user-config-dir-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `tmpl` holds the real path only after this call.
  if (!::mkdtemp(tmpl.data())) {
    return base::ErrnoStatus(errno, "rkt: Cannot create a temporary user-config directory");
  }
  // Deletes the directory, and the password in it, on each return below, early ones included.
  // Errors go into `ec` and are dropped, as a destructor must not throw.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{tmpl};
  // A copy, so that concurrent pulls each have their own directory and the shared configuration
  // stays unchanged.
  Config c = core_.config;
  c.UserConfigDir = tmpl;
  UNICORV_RETURN_IF_ERROR(WriteDockerAuthConfig(img, creds, tmpl));
  // "--no-store" makes rkt ignore its local store when looking for the image, so a tag that has
  // moved is fetched anew.
  auto out = core_.RunCommand(&c, {"fetch", "--no-store", "docker://" + img});
  if (!out.ok()) {
    base::LogError("Failed to fetch: {}", out.status().message());
    return out.status();
  }
  return GetImageID(img);
}

base::Result<std::string> ImageStore::GetImageID(const std::string& image) {
  UNICORV_ASSIGN_OR_RETURN(auto resp, ListMatchingImages(image, false));
  if (resp.images().empty()) return base::NotFound(fmt::format("cannot find the image {}", Quote(image)));
  return resp.images(0).id();
}

// An image that is not in the store gives OK with an empty string, where GetImageID gives
// NotFound; callers have to test for the empty string.
base::Result<std::string> ImageStore::GetImageRef(const container::ImageSpec& image) {
  UNICORV_ASSIGN_OR_RETURN(auto resp, ListMatchingImages(image.Image, false));
  if (resp.images().empty()) return std::string();
  return resp.images(0).id();
}

base::Result<std::vector<container::Image>> ImageStore::ListImages() {
  auto resp = core_.apisvc->ListImages(v1alpha::ListImagesRequest(), core_.RequestDeadline());
  if (!resp.ok()) return base::Unavailable(fmt::format("couldn't list images: {}", resp.status().message()));
  std::vector<container::Image> out;
  for (const auto& i : resp->images()) out.push_back({i.id(), {BuildImageName(i)}, {}, i.size()});
  return out;
}

base::Status ImageStore::RemoveImage(const container::ImageSpec& image) {
  // The name is resolved first, so when several images match only the newest import is removed,
  // and when none does the program is not run.
  UNICORV_ASSIGN_OR_RETURN(std::string id, GetImageID(image.Image));
  return core_.RunCommand(nullptr, {"image", "rm", id}).status();
}

base::Result<container::ImageStats> ImageStore::ImageStats() {
  auto resp = core_.apisvc->ListImages(v1alpha::ListImagesRequest(), core_.RequestDeadline());
  if (!resp.ok()) return base::Unavailable(fmt::format("couldn't list images: {}", resp.status().message()));
  container::ImageStats s;
  // Adds up the size reported for each image: 100 and 250 bytes give 350.
  for (const auto& i : resp->images()) s.TotalStorageBytes += static_cast<uint64_t>(i.size());
  return s;
}

}  // namespace unicorv::pkg::corvlet::rkt
