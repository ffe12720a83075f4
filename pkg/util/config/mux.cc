#include "pkg/util/config/mux.h"

#include "base/log.h"
#include "base/mutex.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::pkg::util::config {

bool UpdateChannel::Send(std::any update) {
  {
    base::MutexLock lock(mu_);
    // One update of the source at a time reaches the merger.
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || !merging_; });
    if (closed_) return false;
    merging_ = true;
  }
  // The merger's errors are its own business; a panic inside it is
  // reported and, with the crash switch on, ends the process.
  machinery::util::runtime::HandleCrash([&] { (void)merger_->Merge(source_, std::move(update)); });
  base::MutexLock lock(mu_);
  merging_ = false;
  cv_.NotifyAll();
  return true;
}

void UpdateChannel::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  cv_.NotifyAll();
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return !merging_; });
}

Mux::~Mux() {
  base::WriterLock lock(mu_);
  for (auto& [_, ch] : sources_) ch->Close();
}

std::shared_ptr<UpdateChannel> Mux::Channel(std::string_view source) {
  if (source.empty()) base::LogFatal("Channel given an empty name");
  base::WriterLock lock(mu_);
  auto it = sources_.find(source);
  if (it != sources_.end()) return it->second;
  auto ch = std::make_shared<UpdateChannel>(merger_, std::string(source));
  sources_.emplace(std::string(source), ch);
  return ch;
}

}  // namespace unicorv::pkg::util::config
