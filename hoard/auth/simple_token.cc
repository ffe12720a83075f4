/*
 * Makes and parses simple tokens and tracks when each one expires. A keeper maps tokens to
 * deadlines; its thread wakes at intervals, hands expired tokens to the deleter and drops them.
 * The map is shared by that thread and the callers that add, renew or remove tokens, so mu_ guards
 * it.
 */
#include "hoard/auth/simple_token.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <charconv>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/stop.h"

namespace unicorv::hoard::auth {
namespace {
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
}  // namespace

base::Result<std::string> GenSimpleTokenStem() {
  std::string stem;
  stem.reserve(kSimpleTokenStemLength);
  unsigned char buf[32];
  // About 26 of 32 bytes pass the filter on average, so one fill is usually enough; the loop
  // covers the rest.
  while (stem.size() < kSimpleTokenStemLength) {
    if (RAND_bytes(buf, sizeof buf) != 1) {
      // The source's own reason, so the caller's error says what failed.
      char reason[256] = "no reason given";
      if (unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, reason, sizeof reason);
      return base::Internal(std::string("random source failed: ") + reason);
    }
    for (unsigned char b : buf) {
      // 208 = 4 * 52: rejecting the rest keeps every letter equally likely.
      if (b >= 208) continue;
      stem.push_back(kLetters[b % 52]);
      if (stem.size() == kSimpleTokenStemLength) break;
    }
  }
  return stem;
}

std::optional<uint64_t> ParseSimpleTokenIndex(std::string_view token) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos)
    return std::nullopt;
  std::string_view num = token.substr(dot + 1);
  bool plus = !num.empty() && num[0] == '+';
  // std::from_chars accepts a minus but no plus, so the plus is removed here.
  if (plus) num.remove_prefix(1);
  // One optional sign, then digits only.
  std::string_view digits = !plus && !num.empty() && num[0] == '-' ? num.substr(1) : num;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int64_t v = 0;
  // Reads num, not digits, to keep the minus. Values outside int64_t are refused, even those that
  // would fit uint64_t.
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  return static_cast<uint64_t>(v);
}

SimpleTokenTTLKeeper::SimpleTokenTTLKeeper(Deleter deleter, SteadyClock now, bool run_thread)
    : deleter_(std::move(deleter)),
      now_(now ? std::move(now) : SteadyClock([] { return base::clock::RealClock::Get().SteadyNow(); })) {
  if (run_thread) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

SimpleTokenTTLKeeper::~SimpleTokenTTLKeeper() { Stop(); }

void SimpleTokenTTLKeeper::Stop() {
  // Joined before mu_ is taken, since a running sweep needs that lock. For the same reason callers
  // must not hold mu() here.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  base::MutexLock lock(mu_);
  tokens_.clear();
}

void SimpleTokenTTLKeeper::AddLocked(const std::string& token) {
  tokens_[token] = now_() + kSimpleTokenTTL;
}

void SimpleTokenTTLKeeper::ResetLocked(const std::string& token) {
  // A lookup, not operator[], so a token already swept is not brought back.
  auto it = tokens_.find(token);
  if (it != tokens_.end()) it->second = now_() + kSimpleTokenTTL;
}

void SimpleTokenTTLKeeper::RemoveLocked(const std::string& token) { tokens_.erase(token); }

void SimpleTokenTTLKeeper::Run(std::stop_token stop) {
  while (base::SleepFor(stop, kSimpleTokenSweep)) Sweep();
}

void SimpleTokenTTLKeeper::Sweep() {
  auto now = now_();
  base::MutexLock lock(mu_);
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    // Strictly past the deadline: a token is still kept at exactly 300 seconds.
    if (it->second < now) {
      // Called before the erase, which would destroy the string passed.
      deleter_(it->first);
      it = tokens_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace unicorv::hoard::auth
