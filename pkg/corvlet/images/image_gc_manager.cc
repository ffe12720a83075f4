/*
 * Turns disk usage figures into a byte target and removes images until that target is met. A
 * detection pass matches the runtime's image list against the image IDs of its containers and
 * updates one record per image. GarbageCollect and DeleteUnusedImages both go through FreeSpace,
 * which runs such a pass itself before it sorts the records and deletes, so they work without
 * Start. Start adds two periodic loops, one that keeps the records current between collections and
 * one that refreshes a separate cached image list. The records and the cached list have separate
 * locks, so reading the list does not wait for a deletion walk.
 */
#include "pkg/corvlet/images/image_gc_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "base/thread_annotations.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/runtime/object.h"
#include "machinery/util/errors/errors.h"
#include "machinery/util/wait/periodic.h"

namespace unicorv::pkg::corvlet::images {
namespace {

using base::strings::Quote;
using base::clock::Duration;
using base::clock::Time;
namespace record = ::unicorv::client::tools::record;

std::string Dur(Duration d) { return machinery::apis::meta::v1::Duration{d.count()}.String(); }
// The instant as a time's text, in the local zone: "2017-06-01 12:00:00.5 +0000 UTC".
std::string TimeText(Time t) {
  return machinery::apis::meta::v1::Time::Unix(0, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count())
      .String();
}

// What is remembered per image ID. A lastUsed still at Time{} means no detection pass has found a
// container using the image, so it sorts ahead of images with a real time of use.
struct ImageRecord {
  Time firstDetected{};
  Time lastUsed{};
  int64_t size = 0;
};

class RealImageGCManager final : public ImageGCManager {
 public:
  RealImageGCManager(container::Runtime* rt, ImageFsStatsProvider* stats, record::EventRecorder* recorder,
                     pkg::api::v1::ObjectReference node_ref, ImageGCPolicy policy, base::clock::Clock* clock)
      : runtime_(rt),
        stats_(stats),
        recorder_(recorder),
        node_ref_(std::move(node_ref)),
        policy_(policy),
        clock_(clock ? clock : &base::clock::RealClock::Get()) {}

  ~RealImageGCManager() override {
    stop_.request_stop();
    detect_.reset();  // each waits for its run under way
    cache_.reset();
  }

  void Start(std::stop_token stop) override {
    // If `stop` has already been requested, the callback runs inside this emplace, and the loops
    // below are then created with a token that is already stopped.
    on_stop_.emplace(stop, [this] { stop_.request_stop(); });
    // The loops watch the manager's own source, not `stop` itself, so that either the caller's
    // stop or the destructor can end them.
    std::stop_token st = stop_.get_token();
    namespace wait = machinery::util::wait;
    // Both loops on the clock's timers: a thread only while one runs.
    detect_ = std::make_unique<wait::Periodic>(
        [this, initialized = false]() mutable {
          // Until one pass succeeds, new images are dated Time{}, not now. Images found at startup
          // therefore count as very old and MinAge does not protect them, while images found by
          // later passes start at age zero. A failed pass leaves the flag unset, so the next one
          // still dates its images this way.
          Time when = initialized ? clock_->Now() : Time{};
          if (auto s = DetectImages(when); !s.ok()) {
            base::LogWarning("[imageGCManager] Failed to monitor images: {}", s.message());
          } else {
            initialized = true;
          }
        },
        wait::Periodic::Options{.period = std::chrono::minutes(5)}, *clock_, st);
    cache_ = std::make_unique<wait::Periodic>(
        [this] {
          // The runtime is asked before cache_mu_ is taken, so readers do not wait for it. On
          // failure the previous list stays in place.
          auto images = runtime_->ListImages();
          if (!images.ok()) {
            base::LogWarning("[imageGCManager] Failed to update image list: {}", images.status().message());
          } else {
            base::WriterLock l(cache_mu_);
            image_cache_ = std::move(images).value();
          }
        },
        wait::Periodic::Options{.period = std::chrono::seconds(30)}, *clock_, st);
  }

  std::vector<container::Image> GetImageList() override {
    base::ReaderLock l(cache_mu_);
    return image_cache_;
  }

  base::Status GarbageCollect() override {
    UNICORV_ASSIGN_OR_RETURN(FsInfo fs, stats_->ImagesFsInfo());
    uint64_t capacity = fs.Capacity, available = fs.Available;
    // Clamping keeps the usage below within 0 to 100. With 1200 available of 1000, the division
    // would give 120 and a usage of -20; clamped, it gives 0.
    if (available > capacity) {
      base::LogWarning("available {} is larger than capacity {}", available, capacity);
      available = capacity;
    }
    // Must come before the percentage, which divides by capacity.
    if (capacity == 0) {
      auto err = base::FailedPrecondition(fmt::format("invalid capacity {} on device {} at mount point {}", capacity,
                                                      Quote(fs.Device), Quote(fs.Mountpoint)));
      recorder_->Event(machinery::runtime::Object::From(node_ref_), "Warning", "InvalidDiskCapacity", err.message());
      return err;
    }
    // The available share is rounded down, so usage is rounded up: 109 free of 1000 gives 10,
    // hence a usage of 90, and a high threshold of 90 is already reached.
    int64_t usage = 100 - static_cast<int64_t>(available * 100 / capacity);
    if (usage < policy_.HighThresholdPercent) return base::OkStatus();
    // The target is the free space wanted at the low threshold minus what is free now. With
    // capacity 1000, 50 available and a low threshold of 80, usage is 95 and the amount is 1000 *
    // 20 / 100 - 50 = 150. With both thresholds at 90 and 105 available, usage is 90 but the
    // amount is 100 - 105 = -5.
    int64_t amount = static_cast<int64_t>(capacity) * (100 - policy_.LowThresholdPercent) / 100 -
                     static_cast<int64_t>(available);
    base::LogInfo(
        "[imageGCManager]: Disk usage on {} ({}) is at {}% which is over the high threshold ({}%). Trying to free {} "
        "bytes",
        Quote(fs.Device), fs.Mountpoint, usage, policy_.HighThresholdPercent, amount);
    // An amount of zero or less frees nothing: the disk is already at or
    // below the low threshold.
    if (amount <= 0) return base::OkStatus();
    auto [freed, err] = FreeSpace(amount, clock_->Now());
    // Removal errors return here, even if enough bytes were freed, so the FreeDiskSpaceFailed
    // event below covers only a shortfall in which no removal failed.
    if (!err.ok()) return err;
    if (freed < amount) {
      auto err = base::ResourceExhausted(fmt::format(
          "failed to garbage collect required amount of images. Wanted to free {} bytes, but freed {} bytes", amount,
          freed));
      recorder_->Event(machinery::runtime::Object::From(node_ref_), "Warning", "FreeDiskSpaceFailed", err.message());
      return err;
    }
    return base::OkStatus();
  }

  std::pair<int64_t, base::Status> DeleteUnusedImages() override {
    // No sum of image sizes is expected to reach this amount, so the walk goes through all
    // eligible images. MinAge and the in-use check still apply.
    return FreeSpace(std::numeric_limits<int64_t>::max(), clock_->Now());
  }

  // Takes records_mu_ itself, so it must not be called with that lock held. Both runtime calls
  // come first: if either fails, the records are left as they were. `detect_time` only dates
  // images that have no record yet.
  base::Status DetectImages(Time detect_time) {
    UNICORV_ASSIGN_OR_RETURN(auto images, runtime_->ListImages());
    UNICORV_ASSIGN_OR_RETURN(auto pods, runtime_->GetPods(true));
    std::set<std::string> in_use;
    for (const auto& pod : pods) {
      for (const auto& c : pod->Containers) {
        UNICORV_V(5)("Pod {}/{}, container {} uses image {}({})", pod->Namespace, pod->Name, c->Name, c->Image,
                     c->ImageID);
        in_use.insert(c->ImageID);
      }
    }
    // Read after the caller has chosen `detect_time`. As long as the clock does not step back, an
    // image in use gets a lastUsed at or after the time FreeSpace passes in, which is what
    // excludes it from deletion there.
    Time now = clock_->Now();
    base::MutexLock l(records_mu_);
    std::set<std::string> current;
    for (const auto& image : images) {
      UNICORV_V(5)("Adding image ID {} to currentImages", image.ID);
      current.insert(image.ID);
      // An existing record keeps its firstDetected, so an image's age runs from the first pass
      // that saw it.
      auto [it, added] = records_.try_emplace(image.ID);
      if (added) {
        UNICORV_V(5)("Image ID {} is new", image.ID);
        it->second.firstDetected = detect_time;
      }
      if (in_use.count(image.ID)) {
        UNICORV_V(5)("Setting Image ID {} lastUsed to {}", image.ID, TimeText(now));
        it->second.lastUsed = now;
      }
      UNICORV_V(5)("Image ID {} has size {}", image.ID, image.Size);
      it->second.size = image.Size;
    }
    // Forgetting images that are gone keeps the map bounded by the last listing. An image that is
    // pulled again later starts as new, with a fresh age.
    for (auto it = records_.begin(); it != records_.end();) {
      if (!current.count(it->first)) {
        UNICORV_V(5)("Image ID {} is no longer present; removing from imageRecords", it->first);
        it = records_.erase(it);
      } else {
        ++it;
      }
    }
    return base::OkStatus();
  }

  // The bytes freed, with the error of any failed removal.
  std::pair<int64_t, base::Status> FreeSpace(int64_t amount, Time free_time) {
    // Refreshes the records first, so that containers started since the last loop run protect
    // their images. It must finish before the lock below is taken.
    if (base::Status s = DetectImages(free_time); !s.ok()) return {0, s};
    base::MutexLock l(records_mu_);
    // Walks a copy, because records_ is erased from during the loop; `id` and `rec` stay valid
    // after the erase.
    std::vector<std::pair<std::string, ImageRecord>> list(records_.begin(), records_.end());
    // Oldest use first, and among equal uses, such as images not seen in use, the earliest
    // detected first.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      if (a.second.lastUsed != b.second.lastUsed) return a.second.lastUsed < b.second.lastUsed;
      return a.second.firstDetected < b.second.firstDetected;
    });
    int64_t freed = 0;
    std::vector<machinery::util::errors::Error> failures;
    for (const auto& [id, rec] : list) {
      UNICORV_V(5)("Evaluating image ID {} for possible garbage collection", id);
      if (rec.lastUsed >= free_time) {
        UNICORV_V(5)("Image ID {} has lastUsed which is >= freeTime, not eligible for garbage collection", id);
        // The list is sorted by lastUsed, so the remaining images are in use as well and the walk
        // can end.
        break;
      }
      Duration age = free_time - rec.firstDetected;
      // An image first seen by this very call has age 0 and is kept for any positive MinAge; with
      // a MinAge of zero it can go at once.
      if (age < policy_.MinAge) {
        UNICORV_V(5)("Image ID {} has age {} which is less than the policy's minAge of {}, not eligible for garbage "
                     "collection",
                     id, Dur(age), Dur(policy_.MinAge));
        continue;
      }
      base::LogInfo("[imageGCManager]: Removing image {} to free {} bytes", Quote(id), rec.size);
      // A failed removal does not end the walk. The record stays, with its dates, so the image is
      // a candidate again next time.
      if (auto s = runtime_->RemoveImage(container::ImageSpec{id}); !s.ok()) {
        failures.emplace_back(s);
        continue;
      }
      records_.erase(id);
      freed += rec.size;
      // Whole images are removed, so the target may be passed: for 150 bytes and two images of
      // 100, both go and 200 is returned.
      if (freed >= amount) break;
    }
    if (!failures.empty()) {
      return {freed, base::UnknownError(fmt::format(
                         "wanted to free {} bytes, but freed {} bytes space with errors in image deletion: {}", amount,
                         freed, machinery::util::errors::NewAggregate(failures).Text()))};
    }
    return {freed, base::OkStatus()};
  }

 private:
  container::Runtime* runtime_;
  ImageFsStatsProvider* stats_;
  record::EventRecorder* recorder_;
  const pkg::api::v1::ObjectReference node_ref_;
  const ImageGCPolicy policy_;
  base::clock::Clock* clock_;
  base::Mutex records_mu_;
  std::map<std::string, ImageRecord> records_ GUARDED_BY(records_mu_);
  base::SharedMutex cache_mu_;
  std::vector<container::Image> image_cache_ GUARDED_BY(cache_mu_);
  // The loops end with the stop given to Start or with the manager.
  std::stop_source stop_;
  // Declared after stop_ so that it is destroyed first: its callback uses stop_.
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  std::unique_ptr<machinery::util::wait::Periodic> detect_, cache_;
};

}  // namespace

base::Result<std::unique_ptr<ImageGCManager>> NewImageGCManager(container::Runtime* runtime,
                                                                ImageFsStatsProvider* stats,
                                                                record::EventRecorder* recorder,
                                                                pkg::api::v1::ObjectReference node_ref,
                                                                ImageGCPolicy policy, base::clock::Clock* clock) {
  if (policy.HighThresholdPercent < 0 || policy.HighThresholdPercent > 100) {
    return base::InvalidArgument(
        fmt::format("invalid HighThresholdPercent {}, must be in range [0-100]", policy.HighThresholdPercent));
  }
  if (policy.LowThresholdPercent < 0 || policy.LowThresholdPercent > 100) {
    return base::InvalidArgument(
        fmt::format("invalid LowThresholdPercent {}, must be in range [0-100]", policy.LowThresholdPercent));
  }
  // Equal thresholds are allowed. The check also keeps the target from asking for less free space
  // than the high threshold implies.
  if (policy.LowThresholdPercent > policy.HighThresholdPercent) {
    return base::InvalidArgument(fmt::format("LowThresholdPercent {} can not be higher than HighThresholdPercent {}",
                                             policy.LowThresholdPercent, policy.HighThresholdPercent));
  }
  return std::unique_ptr<ImageGCManager>(
      std::make_unique<RealImageGCManager>(runtime, stats, recorder, std::move(node_ref), policy, clock));
}

}  // namespace unicorv::pkg::corvlet::images
