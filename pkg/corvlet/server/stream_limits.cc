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

base::Status Exhausted(std::string_view what, std::string_view whose, size_t limit) {
  return base::ResourceExhausted(fmt::format("maximum number of in-flight {} exceeded{} ({})", what, whose, limit));
}

}  // namespace

std::shared_ptr<StreamLimits> StreamLimits::New(StreamLimitsOptions o, base::clock::PassiveClock& clock) {
  return std::shared_ptr<StreamLimits>(new StreamLimits(o, clock));
}

size_t StreamLimits::Counts::Of(const Share& s) const {
  if (s.relay) return relay;
  auto it = per_user.find(s.user);
  return it == per_user.end() ? 0 : it->second;
}

StreamLimits::Share StreamLimits::ShareOf(const std::string& user) const {
  if (o_.relay_users.contains(user)) return {.relay = true};
  return {.user = user};
}

base::Status StreamLimits::Take(std::string_view what, Counts& c, const Share& share, Bounds b) {
  if (share.relay) {
    size_t relay_share = b.total > b.reserve ? b.total - b.reserve : 0;
    if (c.relay >= relay_share) return Exhausted(what, " for the API server's relays", relay_share);
  } else if (c.Of(share) >= b.per_user) {
    return Exhausted(what, fmt::format(" for user {}", share.user), b.per_user);
  }
  if (c.total >= b.total) return Exhausted(what, "", b.total);
  ++(share.relay ? c.relay : c.per_user[share.user]);
  ++c.total;
  return base::OkStatus();
}

void StreamLimits::Release(Counts& c, const Share& share) {
  --c.total;
  if (share.relay) {
    --c.relay;
    return;
  }
  auto it = c.per_user.find(share.user);
  if (it != c.per_user.end() && --it->second == 0) c.per_user.erase(it);
}

StreamLimits::UrlReservation::~UrlReservation() {
  if (!limits_) return;
  base::MutexLock l(limits_->mu_);
  Release(limits_->urls_, share_);
}

void StreamLimits::UrlReservation::Issue(const std::string& url) {
  if (!limits_) return;
  std::shared_ptr<StreamLimits> l = std::move(limits_);
  std::string token(TokenOf(url));
  base::MutexLock lock(l->mu_);
  if (token.empty() || l->issued_.contains(token)) {
    Release(l->urls_, share_);
    return;
  }
  auto expire = l->clock_.SteadyNow() + l->o_.url_lifetime;
  l->issued_[token] = {share_, expire};
  l->expiry_.emplace(expire, token);
}

StreamLimits::StreamSlot::~StreamSlot() {
  if (!limits_) return;
  base::MutexLock l(limits_->mu_);
  Release(limits_->streams_, share_);
}

void StreamLimits::Expire() {
  auto now = clock_.SteadyNow();
  while (!expiry_.empty() && expiry_.begin()->first <= now) {
    auto it = issued_.find(expiry_.begin()->second);
    if (it != issued_.end() && it->second.expire == expiry_.begin()->first) {
      Release(urls_, it->second.share);
      issued_.erase(it);
    }
    expiry_.erase(expiry_.begin());
  }
}

base::Result<StreamLimits::UrlReservation> StreamLimits::ReserveURL(const std::string& user) {
  Share share = ShareOf(user);
  base::MutexLock l(mu_);
  Expire();
  UNICORV_RETURN_IF_ERROR(
      Take("streaming requests", urls_, share, {o_.urls_per_user, o_.urls_total, o_.urls_direct_reserve}));
  return UrlReservation(shared_from_this(), std::move(share));
}

void StreamLimits::Redeem(std::string_view path) {
  std::string token(TokenOf(path));
  base::MutexLock l(mu_);
  auto it = issued_.find(token);
  if (it == issued_.end()) return;
  Release(urls_, it->second.share);
  issued_.erase(it);  // its expiry entry goes when due
}

base::Result<StreamLimits::StreamSlot> StreamLimits::OpenStream(const std::string& user) {
  Share share = ShareOf(user);
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(
      Take("streams", streams_, share, {o_.streams_per_user, o_.streams_total, o_.streams_direct_reserve}));
  return StreamSlot(shared_from_this(), std::move(share));
}

size_t StreamLimits::OutstandingURLs(const std::string& user) {
  Share share = ShareOf(user);
  base::MutexLock l(mu_);
  Expire();
  return urls_.Of(share);
}

size_t StreamLimits::OpenStreams(const std::string& user) {
  Share share = ShareOf(user);
  base::MutexLock l(mu_);
  return streams_.Of(share);
}

}  // namespace unicorv::pkg::corvlet::server
