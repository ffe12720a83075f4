#include "pkg/util/config/mux.h"

#include "base/log.h"
#include "base/mutex.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::pkg::util::config {

bool UpdateChannel::Send(std::any update) {
  base::MutexLock lock(mu_);
  // One sender at a time hands over its update.
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || !slot_.has_value(); });
  if (closed_) return false;
  slot_ = std::move(update);
  taken_ = false;
  cv_.NotifyAll();
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || taken_; });
  return taken_;
}

std::optional<std::any> UpdateChannel::Take() {
  base::MutexLock lock(mu_);
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || slot_.has_value(); });
  if (!slot_.has_value()) return std::nullopt;
  std::optional<std::any> out = std::move(slot_);
  slot_.reset();
  taken_ = true;
  cv_.NotifyAll();
  return out;
}

void UpdateChannel::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  cv_.NotifyAll();
}

Mux::~Mux() {
  base::WriterLock lock(mu_);
  for (auto& [_, s] : sources_) s.ch->Close();
  for (auto& [_, s] : sources_) s.listener.join();
}

std::shared_ptr<UpdateChannel> Mux::Channel(std::string_view source) {
  if (source.empty()) base::LogFatal("Channel given an empty name");
  base::WriterLock lock(mu_);
  auto it = sources_.find(source);
  if (it != sources_.end()) return it->second.ch;
  auto ch = std::make_shared<UpdateChannel>();
  std::string name(source);
  std::thread t([this, name, ch] { Listen(name, ch); });
  sources_.emplace(name, Source{ch, std::move(t)});
  return ch;
}

void Mux::Listen(const std::string& source, std::shared_ptr<UpdateChannel> ch) {
  while (auto update = ch->Take()) {
    // The merger's errors are its own business; a panic inside it is
    // reported and, with the crash switch on, ends the process.
    machinery::util::runtime::HandleCrash([&] { (void)merger_->Merge(source, std::move(*update)); });
  }
}

}  // namespace unicorv::pkg::util::config
