#include "pkg/corvlet/server/stream_limits.h"

#include <fmt/format.h>

namespace unicorv::pkg::corvlet::server {
namespace {

std::string_view TokenOf(std::string_view url) {
  if (auto q = url.find_first_of("?#"); q != std::string_view::npos) url = url.substr(0, q);
  while (url.ends_with('/')) url.remove_suffix(1);
  auto slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

base::Status Exhausted(std::string_view what, const std::string& user, size_t limit, bool total) {
  if (total) return base::ResourceExhausted(fmt::format("maximum number of in-flight {} exceeded ({})", what, limit));
  return base::ResourceExhausted(
      fmt::format("maximum number of in-flight {} exceeded for user {} ({})", what, user, limit));
}

size_t CountOf(const std::map<std::string, size_t>& counts, const std::string& user) {
  auto it = counts.find(user);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::shared_ptr<StreamLimits> StreamLimits::New(StreamLimitsOptions o, base::clock::PassiveClock& clock) {
  return std::shared_ptr<StreamLimits>(new StreamLimits(o, clock));
}

StreamLimits::UrlReservation::~UrlReservation() {
  if (!limits_) return;
  base::MutexLock l(limits_->mu_);
  limits_->Release(limits_->urls_, limits_->urls_total_, user_);
}

void StreamLimits::UrlReservation::Issue(const std::string& url) {
  if (!limits_) return;
  std::shared_ptr<StreamLimits> l = std::move(limits_);
  std::string token(TokenOf(url));
  base::MutexLock lock(l->mu_);
  if (token.empty() || l->issued_.contains(token)) {
    l->Release(l->urls_, l->urls_total_, user_);
    return;
  }
  auto expire = l->clock_.SteadyNow() + l->o_.url_lifetime;
  l->issued_[token] = {user_, expire};
  l->expiry_.emplace(expire, token);
}

StreamLimits::StreamSlot::~StreamSlot() {
  if (!limits_) return;
  base::MutexLock l(limits_->mu_);
  limits_->Release(limits_->streams_, limits_->streams_total_, user_);
}

void StreamLimits::Release(std::map<std::string, size_t>& counts, size_t& total, const std::string& user) {
  --total;
  auto it = counts.find(user);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

void StreamLimits::Expire() {
  auto now = clock_.SteadyNow();
  while (!expiry_.empty() && expiry_.begin()->first <= now) {
    auto it = issued_.find(expiry_.begin()->second);
    if (it != issued_.end() && it->second.expire == expiry_.begin()->first) {
      Release(urls_, urls_total_, it->second.user);
      issued_.erase(it);
    }
    expiry_.erase(expiry_.begin());
  }
}

base::Result<StreamLimits::UrlReservation> StreamLimits::ReserveURL(const std::string& user) {
  base::MutexLock l(mu_);
  Expire();
  if (CountOf(urls_, user) >= o_.urls_per_user) return Exhausted("streaming requests", user, o_.urls_per_user, false);
  if (urls_total_ >= o_.urls_total) return Exhausted("streaming requests", user, o_.urls_total, true);
  ++urls_[user];
  ++urls_total_;
  return UrlReservation(shared_from_this(), user);
}

void StreamLimits::Redeem(std::string_view path) {
  std::string token(TokenOf(path));
  base::MutexLock l(mu_);
  auto it = issued_.find(token);
  if (it == issued_.end()) return;
  Release(urls_, urls_total_, it->second.user);
  issued_.erase(it);  // its expiry entry goes when due
}

base::Result<StreamLimits::StreamSlot> StreamLimits::OpenStream(const std::string& user) {
  base::MutexLock l(mu_);
  if (CountOf(streams_, user) >= o_.streams_per_user) return Exhausted("streams", user, o_.streams_per_user, false);
  if (streams_total_ >= o_.streams_total) return Exhausted("streams", user, o_.streams_total, true);
  ++streams_[user];
  ++streams_total_;
  return StreamSlot(shared_from_this(), user);
}

size_t StreamLimits::OutstandingURLs(const std::string& user) {
  base::MutexLock l(mu_);
  Expire();
  return CountOf(urls_, user);
}

size_t StreamLimits::OpenStreams(const std::string& user) {
  base::MutexLock l(mu_);
  return CountOf(streams_, user);
}

}  // namespace unicorv::pkg::corvlet::server
