// The version-2 watcher: one keys API watch of a key (or of a directory and
// everything below it) turned into the API watch stream. Two threads per
// watch: the watch thread reads the store (first the present state from
// index 0) and the translate thread decodes, filters and hands events out.
// Both wait on queues that the watch's own context unblocks, so Stop (or the
// caller's context ending) always completes, however full the queues are.
#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/codec.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/watch/queue.h"
#include "server/storage/hoard/helper_internal.h"
#include "server/storage/util.h"

namespace unicorv::server::storage::hoard {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace mwatch = ::unicorv::machinery::watch;
namespace request = ::unicorv::server::endpoints::request;
namespace rt = ::unicorv::machinery::util::runtime;

namespace {

constexpr size_t kIncomingBufSize = 100;
constexpr size_t kOutgoingBufSize = 100;
constexpr int kCodeEventIndexCleared = 401;

// A response of the store watch, or the error that ended it.
using Incoming = std::variant<v2client::Response, v2client::Failure>;

class HoardWatch {
 public:
  HoardWatch(const HoardHelper* helper, const Context& parent, std::string key, uint64_t index, bool list,
             const SelectionPredicate& pred)
      : helper_(helper), key_(std::move(key)), index_(index), list_(list), filter_(SimpleFilter(pred)) {
    auto [ctx, cancel] = request::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    on_done_.emplace(ctx_.Done(), std::function<void()>([this] {
                       incoming_.Close();
                       outgoing_.Abandon();
                     }));
  }

  mwatch::Queue<mwatch::Event>& Result() { return outgoing_; }
  void Cancel() { cancel_(); }
  // From here on the store is not called, and a read that this cuts short
  // is no failure to report.
  void Stop() {
    stopped_ = true;
    cancel_();
  }
  void WaitEnded() const { ended_.Wait(); }

  void Run() {
    std::jthread watcher([this] { rt::HandleCrash([this] { WatchStore(); }); });
    rt::HandleCrash([this] { Translate(); });
    cancel_();
    watcher.join();
    outgoing_.Close();
    ended_.Notify();
  }

 private:
  bool Include(const std::string& key) const { return !list_ || key != key_; }

  void Push(Incoming item) { (void)incoming_.Put(std::move(item)); }

  void WatchStore() {
    if (stopped_) {  // stopped before it began: no store call at all
      incoming_.Close();
      return;
    }
    v2client::Context cctx = ClientContext(ctx_);
    uint64_t index = index_;
    if (index == 0) {
      std::optional<uint64_t> read = GetInitialWatchState(cctx);
      if (!read) {
        incoming_.Close();
        return;
      }
      index = *read;
    }
    auto w = helper_->keys().MakeWatcher(key_, v2client::WatcherOptions{index, list_});
    while (ctx_.Err().ok()) {
      auto next = w->Next(cctx);
      if (!next.ok()) {
        if (ctx_.Err().ok()) Push(next.failure());
        break;
      }
      Push(*next);
    }
    incoming_.Close();
  }

  // The present state, pushed as one "get" per leaf; the index to watch
  // after, or none when the read failed (the failure pushed unless Stop cut
  // the read short).
  std::optional<uint64_t> GetInitialWatchState(const v2client::Context& cctx) {
    auto resp = helper_->keys().Get(cctx, key_, v2client::GetOptions{list_, false, helper_->quorum()});
    if (resp.ok()) {
      if (resp->Node) PushLeaves(*resp, *resp->Node);
      return resp->Index;
    }
    const auto* e = std::get_if<v2client::Error>(&resp.failure());
    if (e != nullptr && e->Code == 100) return e->Index;
    if (stopped_) return std::nullopt;
    rt::HandleError(base::Internal(
        fmt::format("watch was unable to retrieve the current index for the provided key ({}): {}",
                    base::strings::Quote(key_), v2client::FailureText(resp.failure()))));
    // The reader is told the failure as storage errors tell it.
    Push(v2client::Failure(base::Internal(MapFailure(resp.failure(), key_, 0).Text())));
    return std::nullopt;
  }

  // Every leaf below `node`, depth first, as a "get" of its own.
  void PushLeaves(const v2client::Response& resp, const v2client::Node& node) {
    if (node.Dir) {
      for (const auto& child : node.Nodes) PushLeaves(resp, child);
      return;
    }
    v2client::Response copy = resp;
    copy.Action = "get";
    copy.Node = node;
    copy.Node->Nodes.clear();
    Push(std::move(copy));
  }

  void Translate() {
    while (auto item = incoming_.Take()) {
      if (!ctx_.Err().ok()) return;
      if (auto* f = std::get_if<v2client::Failure>(&*item)) {
        Emit(ErrorEvent(*f));
        return;
      }
      SendResult(std::get<v2client::Response>(*item));
    }
  }

  mwatch::Event ErrorEvent(const v2client::Failure& f) const {
    metav1::Status s;
    s.Status_ = "Failure";
    const auto* e = std::get_if<v2client::Error>(&f);
    if (e != nullptr && e->Code == kCodeEventIndexCleared) {
      s.Code = 410;
      s.Reason = "Expired";
      s.Message = e->Text();
    } else {
      // As the store's client words it.
      s.Code = 500;
      s.Reason = "InternalError";
      s.Message = v2client::FailureText(f);
    }
    return mwatch::Event{std::string(mwatch::kError), runtime::MakeObject(std::move(s))};
  }

  void Emit(mwatch::Event e) {
    if (outgoing_hwm_.Update(static_cast<int64_t>(outgoing_.size()))) {
      UNICORV_V(1)("watch ({}): {} objects queued in outgoing channel.", e.object ? e.object->TypeName() : "<nil>",
                   outgoing_.size());
    }
    (void)outgoing_.Put(std::move(e));  // dropped once the watch ended
  }

  void SendResult(const v2client::Response& r) {
    if (incoming_hwm_.Update(static_cast<int64_t>(incoming_.size()))) {
      UNICORV_V(1)("watch: {} objects queued in incoming channel.", incoming_.size());
    }
    const std::string& a = r.Action;
    if (a == "create" || a == "get") return SendAdd(r);
    if (a == "set" || a == "compareAndSwap") return SendModify(r);
    if (a == "delete" || a == "expire" || a == "compareAndDelete") return SendDelete(r);
    rt::HandleError(base::Internal("unknown action: " + a));
  }

  base::Result<ObjectPtr> DecodeObject(const v2client::Node& node) const {
    auto [cached, found] = helper_->GetFromCache(node.ModifiedIndex, nullptr);
    if (found && cached) return cached;
    auto from = helper_->FromStorage(node.Value, node.Key);
    if (!from.ok()) return from.status();
    auto obj = runtime::Decode(helper_->codec(), from->Data);
    if (!obj.ok()) return obj.status();
    if (base::Status st = helper_->Versioner().UpdateObject(**obj, node.ModifiedIndex); !st.ok()) {
      rt::HandleError(base::Internal(fmt::format("failure to version api object ({}) {}: {}", node.ModifiedIndex,
                                                 (*obj)->TypeName(), st.message())));
    }
    if (node.ModifiedIndex != 0) helper_->AddToCache(node.ModifiedIndex, **obj);
    return *obj;
  }

  bool Passes(runtime::Object& obj) const { return filter_(obj); }

  void SendAdd(const v2client::Response& r) {
    if (!r.Node) {
      rt::HandleError(base::Internal("unexpected nil node: {Action: " + r.Action + "}"));
      return;
    }
    if (!Include(r.Node->Key)) return;
    auto obj = DecodeObject(*r.Node);
    if (!obj.ok()) {
      rt::HandleError(base::Internal(fmt::format("failure to decode api object: {}\n'{}' from {}", obj.status().message(),
                                                 r.Node->Value, r.Node->String())));
      return;
    }
    if (Passes(**obj)) Emit({std::string(mwatch::kAdded), *obj});
  }

  void SendModify(const v2client::Response& r) {
    if (!r.Node) {
      base::LogError("unexpected nil node: {{Action: {}}}", r.Action);
      return;
    }
    if (!Include(r.Node->Key)) return;
    auto cur = DecodeObject(*r.Node);
    if (!cur.ok()) {
      rt::HandleError(base::Internal(fmt::format("failure to decode api object: {}\n'{}' from {}", cur.status().message(),
                                                 r.Node->Value, r.Node->String())));
      return;
    }
    bool cur_passes = Passes(**cur);
    ObjectPtr prev;
    bool prev_passes = false;
    if (r.PrevNode && !r.PrevNode->Value.empty()) {
      auto p = DecodeObject(*r.PrevNode);
      if (p.ok()) {
        prev = *p;
        // The previous state, at the index of the change that replaced it.
        if (base::Status st = helper_->Versioner().UpdateObject(*prev, r.Node->ModifiedIndex); !st.ok()) {
          rt::HandleError(base::Internal(fmt::format("failure to version api object ({}) {}: {}",
                                                     r.Node->ModifiedIndex, prev->TypeName(), st.message())));
        }
        prev_passes = Passes(*prev);
      }
    }
    if (cur_passes && prev_passes) {
      Emit({std::string(mwatch::kModified), *cur});
    } else if (cur_passes) {
      Emit({std::string(mwatch::kAdded), *cur});
    } else if (prev_passes) {
      Emit({std::string(mwatch::kDeleted), prev});
    }
  }

  void SendDelete(const v2client::Response& r) {
    if (!r.PrevNode) {
      rt::HandleError(base::Internal("unexpected nil prev node: {Action: " + r.Action + "}"));
      return;
    }
    if (!Include(r.PrevNode->Key)) return;
    v2client::Node node = *r.PrevNode;
    if (r.Node) node.ModifiedIndex = r.Node->ModifiedIndex;
    auto obj = DecodeObject(node);
    if (!obj.ok()) {
      rt::HandleError(base::Internal(
          fmt::format("failure to decode api object: {}\nfrom {}", obj.status().message(), node.String())));
      return;
    }
    if (Passes(**obj)) Emit({std::string(mwatch::kDeleted), *obj});
  }

  const HoardHelper* helper_;
  const std::string key_;
  const uint64_t index_;
  const bool list_;
  FilterFunc filter_;
  HighWaterMark incoming_hwm_, outgoing_hwm_;

  Context ctx_;
  request::CancelFunc cancel_;
  mwatch::Queue<Incoming> incoming_{kIncomingBufSize};
  mwatch::Queue<mwatch::Event> outgoing_{kOutgoingBufSize};
  std::optional<std::stop_callback<std::function<void()>>> on_done_;
  std::atomic<bool> stopped_{false};
  base::Notification ended_;
};

class WatchHandle final : public mwatch::Interface {
 public:
  explicit WatchHandle(std::unique_ptr<HoardWatch> w) : w_(std::move(w)) {
    run_ = std::jthread([this] { w_->Run(); });
  }
  ~WatchHandle() override {
    w_->Cancel();
    if (run_.joinable()) run_.join();
  }
  mwatch::Queue<mwatch::Event>& ResultChan() override { return w_->Result(); }
  // Returns once both threads are done with the store and the queues.
  void Stop() override {
    w_->Stop();
    w_->WaitEnded();
  }

 private:
  std::unique_ptr<HoardWatch> w_;
  std::jthread run_;
};

}  // namespace

WatchPtr StartHoardWatch(const HoardHelper* helper, const Context& ctx, std::string key, uint64_t index, bool list,
                         const SelectionPredicate& pred) {
  return std::make_shared<WatchHandle>(std::make_unique<HoardWatch>(helper, ctx, std::move(key), index, list, pred));
}

}  // namespace unicorv::server::storage::hoard
