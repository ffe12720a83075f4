#include "client/rest/backoff_manager.h"

#include <charconv>
#include <cstdlib>

#include "base/log.h"

namespace unicorv::client::rest {

std::optional<int64_t> ParseDecimalInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // from_chars reads a minus sign but no plus sign.
  const char* b = s.front() == '+' ? digits.data() : s.data();
  const char* e = s.data() + s.size();
  int64_t n = 0;
  auto [p, ec] = std::from_chars(b, e, n);
  if (ec != std::errc() || p != e) return std::nullopt;
  return n;
}

namespace {

void SleepOn(base::clock::Clock* clock, Duration d) {
  if (d > Duration::zero()) clock->Sleep(d);
}

std::optional<int64_t> EnvInt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return std::nullopt;
  return ParseDecimalInt(v);
}

// The URLs come from request building and always carry a host.
std::string Key(const Url& url) { return url.host; }

}  // namespace

void NoBackoff::Sleep(Duration d) { SleepOn(clock_, d); }

Duration URLBackoff::CalculateBackoff(const Url& url) { return backoff_->Get(Key(url)); }

void URLBackoff::Sleep(Duration d) { SleepOn(backoff_->clock(), d); }

void URLBackoff::UpdateBackoff(const Url& url, const base::Status& err, int code) {
  if (code > 499 || code == 429) {
    backoff_->Next(Key(url), backoff_->clock()->Now());
    return;
  }
  if (code > 299 || !err.ok()) {
    UNICORV_V(4)("Client is returning errors: code {}, error {}", code, err.ok() ? "<nil>" : err.message());
  }
  backoff_->Reset(Key(url));
}

void URLBackoff::Disable() {
  UNICORV_V(4)("Disabling backoff strategy");
  backoff_ = std::make_unique<util::flowcontrol::Backoff>(Duration::zero(), Duration::zero());
}

std::unique_ptr<BackoffManager> ReadExpBackoffConfig(base::clock::Clock* clock) {
  auto base = EnvInt("CORV_CLIENT_BACKOFF_BASE");
  auto dur = EnvInt("CORV_CLIENT_BACKOFF_DURATION");
  if (!base || !dur) return std::make_unique<NoBackoff>(clock);
  return std::make_unique<URLBackoff>(std::make_unique<util::flowcontrol::Backoff>(
      std::chrono::seconds(*base), std::chrono::seconds(*dur), clock));
}

}  // namespace unicorv::client::rest
