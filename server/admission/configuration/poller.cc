/*
 * A background thread calls the getter through Sync, which stores the outcome under the lock, and
 * Configuration hands out that stored state without reading anything itself. A failed read leaves
 * the merged object in place and counts toward the threshold that clears ready_. The first call of
 * Configuration starts the grace timer, so the start-up window runs from the first reader and not
 * from Run.
 */
#include "server/admission/configuration/poller.h"

namespace unicorv::server::admission::configuration {

Poller::Poller(GetFunc get, PollerOptions opts)
    : get_(std::move(get)), opts_(opts), clock_(opts.clock ? opts.clock : &base::clock::RealClock::Get()) {}

Poller::~Poller() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (grace_timer_) grace_timer_->Stop();
}

void Poller::Run(std::stop_token stop) {
  thread_ = std::jthread([this, stop](std::stop_token own) {
    std::stop_source both;
    // Sleep takes one token, so both stop requests feed it; either one ends the loop and also cuts
    // short the wait between two reads.
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    while (!both.stop_requested()) {
      Sync();
      if (!clock_->Sleep(opts_.interval, both.get_token())) break;
    }
  });
}

void Poller::Sync() {
  Configured<void> got = get_();
  if (got.err) {
    ++failures_;
    base::WriterLock l(mu_);
    last_err_ = got.err;
    if (failures_ >= opts_.failure_threshold) ready_ = false;
    return;
  }
  failures_ = 0;
  base::WriterLock l(mu_);
  bootstrapped_ = true;
  ready_ = true;
  merged_ = std::move(got.config);
  last_err_ = {};
}

Configured<void> Poller::Configuration() {
  std::call_once(grace_once_, [&] {
    grace_timer_ = clock_->AfterFunc(opts_.bootstrap_grace_period, [this] {
      base::WriterLock l(mu_);
      bootstrapped_ = true;
    });
  });
  int tries;
  {
    base::ReaderLock l(mu_);
    // Once bootstrapped_ is set there is one try and no sleep, so a caller gets its answer at
    // once.
    tries = bootstrapped_ ? 1 : opts_.bootstrap_retries;
  }
  for (int i = 0; i < tries; ++i) {
    // No lock while waiting, so a waiting reader never holds up the
    // polling thread.
    if (i > 0) clock_->Sleep(opts_.interval);
    base::ReaderLock l(mu_);
    if (ready_) return {merged_, {}};
    if (i + 1 == tries) {
      if (last_err_) return {nullptr, last_err_};
      break;
    }
  }
  return {nullptr, Error(base::Status(kErrNotReady))};
}

}  // namespace unicorv::server::admission::configuration
