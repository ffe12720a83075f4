/*
 * Decides whether a container's image must be pulled, and carries out the pull. EnsureImageExists
 * completes the image name, asks the image service whether it is present, applies the pull policy
 * and the back-off, and only then hands the request to a Puller. The Puller either calls the
 * service on the caller's thread or queues the request for a single worker; in both cases the
 * caller blocks until the result is there. When a rate is set, a throttling wrapper sits between
 * the puller and the real service, so a refused token comes back as an ordinary pull failure.
 */
#include "pkg/corvlet/images/image_manager.h"

#include <fmt/format.h>

#include <deque>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "client/util/flowcontrol/throttle.h"
#include "machinery/util/wait/periodic.h"
#include "pkg/corvlet/container/helpers.h"
#include "base/serial_turns.h"
#include "pkg/util/parsers/parsers.h"

namespace unicorv::pkg::corvlet::images {
namespace {

using base::strings::Quote;
namespace flowcontrol = ::unicorv::client::util::flowcontrol;
namespace record = ::unicorv::client::tools::record;

// On failure ImageRef is empty and Err holds the reason; on success Err is OK.
struct PullResult {
  std::string ImageRef;
  base::Status Err;
};

// The strategy for running a pull. Pull returns only once the outcome is known, and may be called
// by several pod workers at once.
class Puller {
 public:
  virtual ~Puller() = default;
  virtual PullResult Pull(const container::ImageSpec& spec, const std::vector<v1::Secret>& secrets) = 0;
};

// Runs the pull on the caller's thread: the caller waits for its one result
// anyway, so a task of its own would add nothing.
class ParallelPuller final : public Puller {
 public:
  explicit ParallelPuller(container::ImageService* images) : images_(images) {}
  PullResult Pull(const container::ImageSpec& spec, const std::vector<v1::Secret>& secrets) override {
    auto r = images_->PullImage(spec, secrets);
    if (!r.ok()) return {"", r.status()};
    return {*r, base::OkStatus()};
  }

 private:
  container::ImageService* images_;
};

// One worker pulls in arrival order; at most 10 requests wait, further
// callers block on the enqueue. The worker is turns on the periodic pool:
// no thread while nothing waits.
class SerialPuller final : public Puller {
 public:
  explicit SerialPuller(container::ImageService* images)
      : images_(images),
        // A pull waits on the engine.
        worker_(machinery::util::wait::PeriodicPool(), [this] { return PullNext(); }, true) {}
  ~SerialPuller() override {
    // The worker is closed before the queue is drained here, on the destroying thread. Without the
    // drain, callers blocked in result.get() would be left without an answer.
    worker_.Close();
    // Every caller still waits for its answer: what is queued is pulled.
    while (PullNext()) {
    }
  }

  PullResult Pull(const container::ImageSpec& spec, const std::vector<v1::Secret>& secrets) override {
    // The promise lives in this frame and the queue holds only a pointer to it. That works because
    // the function does not return before the answer has been set.
    std::promise<PullResult> done;
    auto result = done.get_future();
    {
      base::MutexLock l(mu_);
      // The limit counts waiting requests only. The one being pulled has already left the queue,
      // so ten can wait behind it and the next caller blocks here.
      cv_.Wait(l, [&]() REQUIRES(mu_) { return queue_.size() < kQueueSize; });
      queue_.push_back(Request{spec, secrets, &done});
    }
    worker_.Wake();
    return result.get();
  }

 private:
  static constexpr size_t kQueueSize = 10;
  struct Request {
    container::ImageSpec spec;
    std::vector<v1::Secret> secrets;
    std::promise<PullResult>* done;
  };

  // The first request pulled; true when more wait.
  bool PullNext() {
    Request req;
    {
      base::MutexLock l(mu_);
      if (queue_.empty()) return false;
      req = std::move(queue_.front());
      queue_.pop_front();
      // A slot has just become free, so callers blocked on the full queue may check again.
      cv_.NotifyAll();
    }
    // Runs without mu_, so others can enqueue during a long pull. The request was moved out of the
    // queue and belongs to this call.
    auto r = images_->PullImage(req.spec, req.secrets);
    req.done->set_value(r.ok() ? PullResult{*r, base::OkStatus()} : PullResult{"", r.status()});
    // The queue is looked at again because requests may have arrived during the pull.
    base::MutexLock l(mu_);
    return !queue_.empty();
  }

  container::ImageService* images_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Request> queue_ GUARDED_BY(mu_);
  base::SerialTurns worker_;  // last: its turns use the above
};

// Only PullImage is throttled.
class ThrottledImageService final : public container::ImageService {
 public:
  ThrottledImageService(container::ImageService* inner, std::shared_ptr<flowcontrol::RateLimiter> limiter)
      : inner_(inner), limiter_(std::move(limiter)) {}
  base::Result<std::string> PullImage(const container::ImageSpec& image,
                                      const std::vector<v1::Secret>& secrets) override {
    // TryAccept does not wait for a token. A refusal counts as a failed pull in EnsureImageExists,
    // so it also starts or extends the back-off for that pod and image.
    if (limiter_->TryAccept()) return inner_->PullImage(image, secrets);
    return base::ResourceExhausted("pull QPS exceeded.");
  }
  base::Result<std::string> GetImageRef(const container::ImageSpec& image) override {
    return inner_->GetImageRef(image);
  }
  base::Result<std::vector<container::Image>> ListImages() override { return inner_->ListImages(); }
  base::Status RemoveImage(const container::ImageSpec& image) override { return inner_->RemoveImage(image); }
  base::Result<container::ImageStats> ImageStats() override { return inner_->ImageStats(); }

 private:
  container::ImageService* inner_;
  std::shared_ptr<flowcontrol::RateLimiter> limiter_;
};

// The service itself (null: nothing in front) at a rate of 0, else a
// token bucket of `burst` at `qps` in front of its pulls; a rate or burst
// that makes no bucket is refused.
base::Result<std::unique_ptr<ThrottledImageService>> ThrottleImagePulling(container::ImageService* images, float qps,
                                                                          int burst) {
  // With a rate of 0 the burst is not looked at, and the null result tells the callers to use the
  // service directly.
  if (qps == 0.0f) return std::unique_ptr<ThrottledImageService>();
  UNICORV_ASSIGN_OR_RETURN(auto limiter, flowcontrol::NewTokenBucketRateLimiter(qps, burst));
  return std::make_unique<ThrottledImageService>(images, std::move(limiter));
}

class ImageManagerImpl final : public ImageManager {
 public:
  ImageManagerImpl(record::EventRecorder* recorder, container::ImageService* images,
                   std::unique_ptr<ThrottledImageService> throttled, flowcontrol::Backoff* backoff,
                   std::unique_ptr<Puller> puller)
      : recorder_(recorder),
        throttled_(std::move(throttled)),
        images_(throttled_ ? throttled_.get() : images),
        backoff_(backoff),
        puller_(std::move(puller)) {}

  EnsureResult EnsureImageExists(const v1::Pod& pod, const v1::Container& c,
                                 const std::vector<v1::Secret>& secrets) override {
    const std::string prefix = fmt::format("{}/{}", pod.ObjectMeta.Name, c.Image);
    std::optional<v1::ObjectReference> ref;
    // Failing to build a reference does not stop the pull; LogIt then writes to the log in place
    // of recording events.
    if (auto r = container::GenerateContainerRef(pod, c); r.ok()) {
      ref = *r;
    } else {
      base::LogError("Couldn't make a ref to pod {}, container {}: '{}'", pod.ObjectMeta.Name, c.Name,
                     r.status().message());
    }
    // The completed name is used for the inspection and the pull, while messages and the back-off
    // key keep the name as the pod wrote it.
    auto image = ApplyDefaultImageTag(c.Image);
    if (!image.ok()) {
      std::string msg = fmt::format("Failed to apply default image tag {}: {}", Quote(c.Image), image.status().message());
      LogIt(ref, "Warning", "InspectFailed", prefix, msg);
      return {"", msg, ErrInvalidImageName()};
    }
    container::ImageSpec spec{*image};
    auto present = images_->GetImageRef(spec);
    if (!present.ok()) {
      std::string msg = fmt::format("Failed to inspect image {}: {}", Quote(c.Image), present.status().message());
      LogIt(ref, "Warning", "InspectFailed", prefix, msg);
      return {"", msg, ErrImageInspect()};
    }
    // An empty reference without an error means the image is not on the node.
    bool is_present = !present->empty();
    // "Always" pulls even when the image is present, "IfNotPresent" only when it is missing. Any
    // other value does not pull: the container gets the local image or ErrImageNeverPull.
    bool pull = c.ImagePullPolicy == "Always" || (c.ImagePullPolicy == "IfNotPresent" && !is_present);
    if (!pull) {
      if (is_present) {
        LogIt(ref, "Normal", "Pulled", prefix, fmt::format("Container image {} already present on machine", Quote(c.Image)));
        return {*present, "", base::OkStatus()};
      }
      std::string msg = fmt::format("Container image {} is not present with pull policy of Never", Quote(c.Image));
      LogIt(ref, "Warning", "ErrImageNeverPull", prefix, msg);
      return {"", msg, ErrImageNeverPull()};
    }
    // The pod's UID in the key keeps one pod's failures from delaying another pod that wants the
    // same image. As the name is used as written, "app" and "app:latest" back off separately.
    const std::string key = fmt::format("{}_{}", pod.ObjectMeta.UID, c.Image);
    // Tested only when a pull is needed, so an image already present under "IfNotPresent" is not
    // held up. Being turned away here does not call Next, so asking again does not lengthen the
    // wait.
    if (backoff_->IsInBackOffSinceUpdate(key, backoff_->clock()->Now())) {
      std::string msg = fmt::format("Back-off pulling image {}", Quote(c.Image));
      LogIt(ref, "Normal", "BackOff", prefix, msg);
      return {"", msg, ErrImagePullBackOff()};
    }
    LogIt(ref, "Normal", "Pulling", prefix, fmt::format("pulling image {}", Quote(c.Image)));
    PullResult r = puller_->Pull(spec, secrets);
    if (!r.Err.ok()) {
      LogIt(ref, "Warning", "Failed", prefix, fmt::format("Failed to pull image {}: {}", Quote(c.Image), r.Err.message()));
      // The clock is read again after the pull, so the back-off is dated from the failure and not
      // from the start of a possibly long pull.
      backoff_->Next(key, backoff_->clock()->Now());
      // An unavailable registry keeps its own error, so the waiting reason can show it. Other
      // failures become ErrImagePull, with the original text kept as the message.
      if (base::Is(r.Err, kErrRegistryUnavailable)) {
        return {"", fmt::format("image pull failed for {} because the registry is unavailable.", c.Image), r.Err};
      }
      return {"", r.Err.message(), ErrImagePull()};
    }
    LogIt(ref, "Normal", "Pulled", prefix, fmt::format("Successfully pulled image {}", Quote(c.Image)));
    backoff_->GC();
    return {r.ImageRef, "", base::OkStatus()};
  }

 private:
  // Events carry no prefix, as they are attached to the container's reference. Log lines have no
  // such object, so the prefix names the pod and image there.
  void LogIt(const std::optional<v1::ObjectReference>& ref, const std::string& type, const std::string& reason,
             const std::string& prefix, const std::string& msg) {
    if (ref) {
      recorder_->Event(machinery::runtime::Object::From(*ref), type, reason, msg);
    } else if (type == "Normal") {
      base::LogInfo("{} {}", prefix, msg);
    } else {
      base::LogWarning("{} {}", prefix, msg);
    }
  }

  record::EventRecorder* recorder_;
  // Owns the wrapper that images_ and the puller point to; null when pulls are not throttled.
  std::unique_ptr<ThrottledImageService> throttled_;
  container::ImageService* images_;
  flowcontrol::Backoff* backoff_;
  // Declared last, hence destroyed first: a serial puller still pulls its queued requests while
  // being destroyed, and those go through throttled_.
  std::unique_ptr<Puller> puller_;
};

}  // namespace

// Parsing serves only to reject malformed names, which EnsureImageExists reports as
// ErrInvalidImageName. The result is built from the original text, so nothing else in the name
// changes.
base::Result<std::string> ApplyDefaultImageTag(const std::string& image) {
  auto named = pkg::util::parsers::ParseImageName(image);
  if (!named.ok()) return base::InvalidArgument(fmt::format("couldn't parse image reference {}: {}", Quote(image),
                                                           named.status().message()));
  // A reference with a tag, a digest or both stays as written.
  std::string_view last = image;
  // A tag is looked for after the last slash only, because a colon before it can be a registry
  // port. For "host:5000/app" the part examined is "app", no tag is found, and the result is
  // "host:5000/app:latest"; "host:5000/app:1" is returned unchanged.
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  bool has_tag = last.find(':') != std::string_view::npos;
  bool has_digest = image.find('@') != std::string::npos;
  if (has_tag || has_digest) return image;
  return image + ":latest";
}

base::Result<std::unique_ptr<ImageManager>> NewImageManager(record::EventRecorder* recorder,
                                                            container::ImageService* images,
                                                            flowcontrol::Backoff* backoff, bool serialized, float qps,
                                                            int burst) {
  UNICORV_ASSIGN_OR_RETURN(std::unique_ptr<ThrottledImageService> throttled, ThrottleImagePulling(images, qps, burst));
  // The raw pointer stays valid after `throttled` is moved into the manager below, since moving a
  // unique_ptr leaves the object where it is. Puller and manager thus share one wrapper and one
  // token bucket.
  container::ImageService* pulls = throttled ? throttled.get() : images;
  std::unique_ptr<Puller> puller;
  if (serialized) {
    puller = std::make_unique<SerialPuller>(pulls);
  } else {
    puller = std::make_unique<ParallelPuller>(pulls);
  }
  return std::unique_ptr<ImageManager>(
      std::make_unique<ImageManagerImpl>(recorder, images, std::move(throttled), backoff, std::move(puller)));
}

}  // namespace unicorv::pkg::corvlet::images
