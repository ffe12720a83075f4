#include "pkg/corvlet/server/stream_limits.h"

#include <fmt/format.h>

#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::server {
namespace {

using base::strings::Quote;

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

size_t StreamLimits::Counts::Of(const Share& s, bool of_relayed) const {
  if (s.relay && !of_relayed) return relay;
  const auto& m = s.relay ? per_relayed : per_user;
  auto it = m.find(s.user);
  return it == m.end() ? 0 : it->second;
}

StreamLimits::Share StreamLimits::ShareOf(const std::string& user, const std::string& relayed_for) const {
  if (o_.relay_users.contains(user)) return {.user = relayed_for, .relay = true};
  return {.user = user};
}

base::Status StreamLimits::Take(std::string_view what, Counts& c, const Share& share, Bounds b) {
  if (share.relay) {
    size_t relay_share = b.total > b.reserve ? b.total - b.reserve : 0;
    if (c.relay >= relay_share) return Exhausted(what, " for the API server's relays", relay_share);
    if (!share.user.empty()) {
      if (c.Of(share, true) >= b.per_relayed) {
        return Exhausted(what, fmt::format(" for user {} through the API server", Quote(share.user)), b.per_relayed);
      }
      size_t named = relay_share > b.relay_reserve ? relay_share - b.relay_reserve : 0;
      if (c.relayed_named >= named) return Exhausted(what, " for the API server's relays of its users", named);
    }
  } else if (c.Of(share, false) >= b.per_user) {
    return Exhausted(what, fmt::format(" for user {}", share.user), b.per_user);
  }
  if (c.total >= b.total) return Exhausted(what, "", b.total);
  if (share.relay) {
    ++c.relay;
    if (!share.user.empty()) {
      ++c.relayed_named;
      ++c.per_relayed[share.user];
    }
  } else {
    ++c.per_user[share.user];
  }
  ++c.total;
  return base::OkStatus();
}

void StreamLimits::Release(Counts& c, const Share& share) {
  --c.total;
  if (share.relay) {
    --c.relay;
    if (share.user.empty()) return;
    --c.relayed_named;
  }
  auto& m = share.relay ? c.per_relayed : c.per_user;
  auto it = m.find(share.user);
  if (it != m.end() && --it->second == 0) m.erase(it);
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

base::Result<StreamLimits::UrlReservation> StreamLimits::ReserveURL(const std::string& user,
                                                                   const std::string& relayed_for) {
  Share share = ShareOf(user, relayed_for);
  base::MutexLock l(mu_);
  Expire();
  UNICORV_RETURN_IF_ERROR(Take("streaming requests", urls_, share,
                               {o_.urls_per_user, o_.urls_total, o_.urls_direct_reserve, o_.urls_per_relayed_user,
                                o_.urls_relay_reserve}));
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

base::Result<StreamLimits::StreamSlot> StreamLimits::OpenStream(const std::string& user,
                                                                const std::string& relayed_for) {
  Share share = ShareOf(user, relayed_for);
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Take("streams", streams_, share,
                               {o_.streams_per_user, o_.streams_total, o_.streams_direct_reserve,
                                o_.streams_per_relayed_user, o_.streams_relay_reserve}));
  return StreamSlot(shared_from_this(), std::move(share));
}

size_t StreamLimits::OutstandingURLs(const std::string& user, const std::string& relayed_for) {
  Share share = ShareOf(user, relayed_for);
  base::MutexLock l(mu_);
  Expire();
  return urls_.Of(share, !relayed_for.empty());
}

size_t StreamLimits::OpenStreams(const std::string& user, const std::string& relayed_for) {
  Share share = ShareOf(user, relayed_for);
  base::MutexLock l(mu_);
  return streams_.Of(share, !relayed_for.empty());
}

}  // namespace unicorv::pkg::corvlet::server
