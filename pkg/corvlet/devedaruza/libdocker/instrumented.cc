/*
 * Wraps an engine client so that its operations are timed and counted before their results go back
 * to the caller. Each override forwards its arguments through one macro, which starts a timer,
 * makes the wrapped call and hands the result to the recorder. The recorder counts a failure
 * first, then the operation and its latency, so failed calls appear in the operation totals as
 * well. The metric set is shared by the whole process; a wrapper itself holds nothing but the
 * client it forwards to.
 */
#include "pkg/corvlet/devedaruza/libdocker/instrumented.h"

#include <chrono>

#include "pkg/corvlet/metrics/metrics.h"

namespace unicorv::pkg::corvlet::devedaruza::libdocker {

// The set is built on first use, which the language makes thread-safe for a local static, and is
// never deleted, so it stays usable while other statics are destroyed at exit.
DockerMetrics& DockerMetrics::Get() {
  // The agent's metrics registers them (pkg/corvlet/metrics).
  static DockerMetrics* m = [] {
    const auto& a = metrics::Get();
    // The values are matched to the fields by position. Errors and time-outs have the same type,
    // so swapping them here would compile and silently mix up the two counters.
    return new DockerMetrics{a.DockerOperations, a.DockerOperationsErrors, a.DockerOperationsTimeout,
                             a.DockerOperationsLatency};
  }();
  return *m;
}

namespace {

// One call of `op`, begun at `start`: counted, and its latency observed in
// whole microseconds.
void RecordOperation(const char* op, std::chrono::steady_clock::time_point start) {
  auto& m = DockerMetrics::Get();
  m.operations->WithLabelValues({op})->Inc();
  // The integer division drops the remainder: a call of 2999 ns is observed as 2 microseconds, one
  // of 900 ns as 0.
  auto us = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() / 1000;
  m.latency->WithLabelValues({op})->Observe(static_cast<double>(us));
}

// A failed call of `op` (a time-out, told by its kind, also counted as one).
void RecordError(const char* op, const base::Status& st) {
  if (st.ok()) return;
  auto& m = DockerMetrics::Get();
  // Time-outs are a subset of errors, and the kind decides, not the text: one real time-out plus
  // one other error reading "operation timeout: not really" add 1 to timeouts and 2 to errors.
  if (base::Is(st, kErrOperationTimeout)) m.timeouts->WithLabelValues({op})->Inc();
  m.errors->WithLabelValues({op})->Inc();
}

// Timing starts at construction, but nothing is recorded until Done is called; there is no
// destructor to do it. The label is kept as a bare pointer, so it must outlive the record, as
// string literals do.
class Record {
 public:
  explicit Record(const char* op) : op_(op), start_(std::chrono::steady_clock::now()) {}
  template <class T>
  T&& Done(T&& result) {
    // The status is read before the result is handed on. Done returns a reference to the caller's
    // own object, not a copy, so that object must still be alive when the reference is used.
    RecordError(op_, base::StatusOf(result));
    RecordOperation(op_, start_);
    return std::forward<T>(result);
  }

 private:
  const char* op_;
  std::chrono::steady_clock::time_point start_;
};

// The record is created before the call expression is evaluated, which is what puts the call
// inside the measured time. The macro returns from the enclosing method, so nothing placed after
// it would run.
#define UNICORV_RECORDED(label, call) \
  do {                                \
    Record r(label);                  \
    auto result = (call);             \
    return r.Done(std::move(result)); \
  } while (0)

class Instrumented final : public Interface {
 public:
  // The client must not be null, since the operations dereference it unchecked.
  explicit Instrumented(std::shared_ptr<Interface> c) : c_(std::move(c)) {}

  base::Status AttachToContainer(const Ctx& ctx, const std::string& id, const EngineAttachOptions& o,
                                 const StreamOptions& s) override {
    UNICORV_RECORDED("attach", c_->AttachToContainer(ctx, id, o, s));
  }
  base::Result<EngineContainerCreateResponse> CreateContainer(const Ctx& ctx, EngineContainerCreateConfig& c) override {
    // The configuration is passed on by reference, so defaults the wrapped client fills in, such
    // as the shared memory size, reach the caller.
    UNICORV_RECORDED("create_container", c_->CreateContainer(ctx, c));
  }
  base::Result<EngineExecCreateResponse> CreateExec(const Ctx& ctx, const std::string& id,
                                                    const EngineExecConfig& c) override {
    UNICORV_RECORDED("create_exec", c_->CreateExec(ctx, id, c));
  }
  base::Result<std::vector<EngineImageHistoryEntry>> ImageHistory(const Ctx& ctx, const std::string& id) override {
    UNICORV_RECORDED("image_history", c_->ImageHistory(ctx, id));
  }
  base::Result<EngineInfo> Info(const Ctx& ctx) override { UNICORV_RECORDED("info", c_->Info(ctx)); }
  base::Result<EngineContainerDetails> InspectContainer(const Ctx& ctx, const std::string& id) override {
    UNICORV_RECORDED("inspect_container", c_->InspectContainer(ctx, id));
  }
  base::Result<EngineExecDetails> InspectExec(const Ctx& ctx, const std::string& id) override {
    UNICORV_RECORDED("inspect_exec", c_->InspectExec(ctx, id));
  }
  base::Result<EngineImageDetails> InspectImageByID(const Ctx& ctx, const std::string& id) override {
    UNICORV_RECORDED("inspect_image", c_->InspectImageByID(ctx, id));
  }
  base::Result<EngineImageDetails> InspectImageByRef(const Ctx& ctx, const std::string& ref) override {
    // Shares its label with the lookup by ID: two by ID and three by reference count as five
    // "inspect_image" operations.
    UNICORV_RECORDED("inspect_image", c_->InspectImageByRef(ctx, ref));
  }
  base::Result<std::vector<EngineContainerSummary>> ListContainers(const Ctx& ctx,
                                                                   const EngineContainerListOptions& o) override {
    UNICORV_RECORDED("list_containers", c_->ListContainers(ctx, o));
  }
  base::Result<std::vector<EngineImageSummary>> ListImages(const Ctx& ctx, const EngineImageListOptions& o) override {
    UNICORV_RECORDED("list_images", c_->ListImages(ctx, o));
  }
  base::Status Logs(const Ctx& ctx, const std::string& id, const EngineLogsOptions& o,
                    const StreamOptions& s) override {
    // Latency runs until the wrapped call returns, including any time it spends streaming.
    UNICORV_RECORDED("logs", c_->Logs(ctx, id, o, s));
  }
  base::Status PullImage(const Ctx& ctx, const std::string& image, const EngineAuthConfig& a,
                         const EngineImagePullOptions& o) override {
    UNICORV_RECORDED("pull_image", c_->PullImage(ctx, image, a, o));
  }
  base::Status RemoveContainer(const Ctx& ctx, const std::string& id, const EngineContainerRemoveOptions& o) override {
    UNICORV_RECORDED("remove_container", c_->RemoveContainer(ctx, id, o));
  }
  base::Result<std::vector<EngineImageDeleteEntry>> RemoveImage(const Ctx& ctx, const std::string& image,
                                                                const EngineImageRemoveOptions& o) override {
    UNICORV_RECORDED("remove_image", c_->RemoveImage(ctx, image, o));
  }
  base::Status ResizeContainerTTY(const Ctx& ctx, const std::string& id, unsigned h, unsigned w) override {
    UNICORV_RECORDED("resize_container", c_->ResizeContainerTTY(ctx, id, h, w));
  }
  base::Status ResizeExecTTY(const Ctx& ctx, const std::string& id, unsigned h, unsigned w) override {
    UNICORV_RECORDED("resize_exec", c_->ResizeExecTTY(ctx, id, h, w));
  }
  base::Status StartContainer(const Ctx& ctx, const std::string& id) override {
    UNICORV_RECORDED("start_container", c_->StartContainer(ctx, id));
  }
  base::Status StartExec(const Ctx& ctx, const std::string& id, const EngineExecStartOptions& o,
                         const StreamOptions& s) override {
    UNICORV_RECORDED("start_exec", c_->StartExec(ctx, id, o, s));
  }
  base::Status StopContainer(const Ctx& ctx, const std::string& id, int64_t grace) override {
    UNICORV_RECORDED("stop_container", c_->StopContainer(ctx, id, grace));
  }
  base::Result<EngineVersion> Version(const Ctx& ctx) override { UNICORV_RECORDED("version", c_->Version(ctx)); }

 private:
  std::shared_ptr<Interface> c_;
};

}  // namespace

// Wrapping an already wrapped client would record each call twice in the same metrics.
std::shared_ptr<Interface> NewInstrumentedInterface(std::shared_ptr<Interface> client) {
  return std::make_shared<Instrumented>(std::move(client));
}

}  // namespace unicorv::pkg::corvlet::devedaruza::libdocker
