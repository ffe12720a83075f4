#include "server/storage/hoard3/watcher.h"

#include <fmt/format.h>

#include <optional>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/codec.h"
#include "machinery/watch/queue.h"
#include "server/storage/hoard3/client_context.h"

namespace unicorv::server::storage::hoard3 {

namespace rpctypes = ::unicorv::hoard::hoardserver::api::v3rpc::rpctypes;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace mwatch = ::unicorv::machinery::watch;
namespace request = ::unicorv::server::endpoints::request;

namespace {

constexpr size_t kOutgoingBufSize = 100;

// One raw change of one key.
struct RawEvent {
  std::string key;
  std::string value;
  std::string prev_value;  // empty when none came with it
  int64_t rev = 0;
  bool is_deleted = false;
  bool is_created = false;
};

class WatchChan {
 public:
  WatchChan(std::shared_ptr<clientv3::Client> client, std::shared_ptr<const runtime::Codec> codec,
            const storage::Versioner* versioner, value::TransformerPtr transformer, const Context& parent,
            std::string key, uint64_t rev, bool recursive, const SelectionPredicate& pred)
      : client_(std::move(client)),
        codec_(std::move(codec)),
        versioner_(versioner),
        transformer_(std::move(transformer)),
        key_(std::move(key)),
        initial_rev_(static_cast<int64_t>(rev)),
        recursive_(recursive) {
    if (!pred.Empty()) filter_ = SimpleFilter(pred);
    auto [ctx, cancel] = request::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    // Once the watch ends, no put waits any longer.
    on_done_.emplace(ctx_.Done(), std::function<void()>([this] { result_.Abandon(); }));
  }

  mwatch::Queue<mwatch::Event>& Result() { return result_; }
  void Cancel() { cancel_(); }

  // Reads the store, decodes, filters and hands over on the caller's
  // thread; the first error becomes the last event.
  void Run() {
    Error err = Watch();
    // An error caused by the end of the watch's own context is no news.
    if (err && ctx_.Err().ok()) result_.Put(ParseError(err));
    cancel_();
    result_.Close();
  }

 private:
  Error Watch() {
    ClientContext cc(ctx_);
    bool stopped = false;
    if (initial_rev_ == 0) {
      clientv3::OpOptions opts;
      if (recursive_) opts.push_back(clientv3::WithPrefix());
      auto read = client_->kv().Get(cc.get(), key_, opts);
      if (!read.ok()) {
        Error err = cc.Map(read.status());
        base::LogError("failed to sync with latest state: {}", err.Text());
        return err;
      }
      initial_rev_ = read->header().revision();
      for (const auto& kv : read->kvs()) {
        if (Error err = Deliver(RawEvent{kv.key(), kv.value(), "", kv.mod_revision(), false, true}, &stopped)) {
          return err;
        }
        if (stopped) return {};
      }
    }
    clientv3::OpOptions opts{clientv3::WithRev(initial_rev_ + 1), clientv3::WithPrevKV()};
    if (recursive_) opts.push_back(clientv3::WithPrefix());
    auto ch = client_->watcher().Watch(cc.get(), key_, opts);
    while (auto resp = ch->Next()) {
      if (base::Status st = resp->Err(); !st.ok()) {
        Error err = cc.Map(st);
        base::LogError("watch chan error: {}", err.Text());
        return err;
      }
      for (const auto& e : resp->Events) {
        RawEvent r;
        r.key = e.kv().key();
        r.value = e.kv().value();
        r.rev = e.kv().mod_revision();
        r.is_deleted = e.type() == clientv3::Event::DELETE;
        r.is_created = e.type() == clientv3::Event::PUT && e.kv().create_revision() == e.kv().mod_revision();
        if (e.has_prev_kv()) r.prev_value = e.prev_kv().value();
        if (Error err = Deliver(r, &stopped)) return err;
        if (stopped) return {};
      }
      if (!ctx_.Err().ok()) return {};
    }
    return {};
  }

  // Decodes and filters one change and hands it over, waiting for room;
  // `stopped` once the watch has ended meanwhile.
  Error Deliver(const RawEvent& e, bool* stopped) {
    Error err;
    std::optional<mwatch::Event> out = Transform(e, &err);
    if (err || !out) return err;
    if (result_.size() >= kOutgoingBufSize) {
      base::LogWarning(
          "Fast watcher, slow processing. Number of buffered events: {}.Probably caused by slow dispatching events "
          "to watchers",
          kOutgoingBufSize);
    }
    if (!result_.Put(std::move(*out))) *stopped = true;
    return {};
  }

  Error PrepareObject(std::string_view stored, const std::string& key, int64_t rev, ObjectPtr* out) const {
    auto from = transformer_->TransformFromStorage(stored, value::DefaultContext(key));
    if (!from.ok()) return from.status();
    auto obj = runtime::Decode(*codec_, from->Data);
    if (!obj.ok()) return obj.status();
    if (base::Status st = versioner_->UpdateObject(**obj, static_cast<uint64_t>(rev)); !st.ok()) {
      return base::Internal(fmt::format("failure to version api object ({}) {}: {}", rev, (*obj)->TypeName(),
                                        st.message()));
    }
    *out = std::move(*obj);
    return {};
  }

  std::optional<mwatch::Event> Transform(const RawEvent& e, Error* failed) {
    ObjectPtr cur, prev;
    Error err;
    if (!e.is_deleted) err = PrepareObject(e.value, e.key, e.rev, &cur);
    if (!err && !e.prev_value.empty() && (e.is_deleted || filter_)) {
      err = PrepareObject(e.prev_value, e.key, e.rev, &prev);
    }
    if (err) {
      base::LogError("failed to prepare current and previous objects: {}", err.Text());
      *failed = err;
      return std::nullopt;
    }
    auto passes = [&](const ObjectPtr& o) { return o != nullptr && (!filter_ || filter_(*o)); };
    if (e.is_deleted) {
      if (prev == nullptr) {
        // Without the earlier state there is nothing to report; the consumer
        // has to start again from a list.
        *failed = base::Internal(fmt::format("deletion of {} at revision {} came without its previous value",
                                             base::strings::Quote(e.key), e.rev));
        return std::nullopt;
      }
      if (!passes(prev)) return std::nullopt;
      return mwatch::Event{std::string(mwatch::kDeleted), prev};
    }
    if (e.is_created) {
      if (!passes(cur)) return std::nullopt;
      return mwatch::Event{std::string(mwatch::kAdded), cur};
    }
    if (!filter_) return mwatch::Event{std::string(mwatch::kModified), cur};
    bool cur_passes = passes(cur), prev_passes = passes(prev);
    if (cur_passes && prev_passes) return mwatch::Event{std::string(mwatch::kModified), cur};
    if (cur_passes) return mwatch::Event{std::string(mwatch::kAdded), cur};
    if (prev_passes) return mwatch::Event{std::string(mwatch::kDeleted), prev};
    return std::nullopt;
  }

  static mwatch::Event ParseError(const Error& err) {
    metav1::Status s;
    s.Status_ = "Failure";
    s.Message = err.Text();
    const base::Status* st = err.status();
    if (st != nullptr && base::Is(*st, rpctypes::kErrGRPCCompacted)) {
      s.Code = 410;
      s.Reason = "Expired";
    } else {
      s.Code = 500;
      s.Reason = "InternalError";
    }
    return mwatch::Event{std::string(mwatch::kError), runtime::MakeObject(std::move(s))};
  }

  std::shared_ptr<clientv3::Client> client_;
  std::shared_ptr<const runtime::Codec> codec_;
  const storage::Versioner* versioner_;
  value::TransformerPtr transformer_;
  const std::string key_;
  int64_t initial_rev_;  // written by Watch before it opens the store watch
  const bool recursive_;
  FilterFunc filter_;  // none: everything passes

  Context ctx_;
  request::CancelFunc cancel_;
  mwatch::Queue<mwatch::Event> result_{kOutgoingBufSize};
  std::optional<std::stop_callback<std::function<void()>>> on_done_;
};

// What the caller holds: dropping it stops the watch and waits for its
// threads.
class WatchHandle final : public mwatch::Interface {
 public:
  explicit WatchHandle(std::unique_ptr<WatchChan> wc) : wc_(std::move(wc)) {
    run_ = std::jthread([this] { wc_->Run(); });
  }
  ~WatchHandle() override {
    wc_->Cancel();
    if (run_.joinable()) run_.join();
  }
  mwatch::Queue<mwatch::Event>& ResultChan() override { return wc_->Result(); }
  void Stop() override { wc_->Cancel(); }

 private:
  std::unique_ptr<WatchChan> wc_;
  std::jthread run_;
};

}  // namespace

WatchPtr Watcher::Watch(const Context& ctx, std::string key, uint64_t rev, bool recursive,
                        const SelectionPredicate& pred) const {
  if (recursive && (key.empty() || key.back() != '/')) key += "/";
  return std::make_shared<WatchHandle>(std::make_unique<WatchChan>(client_, codec_, versioner_, transformer_, ctx,
                                                                   std::move(key), rev, recursive, pred));
}

}  // namespace unicorv::server::storage::hoard3
