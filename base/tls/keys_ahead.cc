#include "base/tls/keys_ahead.h"

#include <deque>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "base/tls/pem.h"

namespace unicorv::base::tls {
namespace {

Result<Key> MakeRSAKey(int bits) {
  Key k(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!k) return Internal(CryptoError("generate RSA key"));
  return k;
}

struct Ahead {
  int bits = 0;
  std::optional<Result<Key>> key;  // written by `maker` alone, read after it is joined
  std::jthread maker;
};

class Pool {
 public:
  void Add(int bits) {
    auto a = std::make_unique<Ahead>();
    a->bits = bits;
    Ahead* raw = a.get();
    a->maker = std::jthread([raw] { raw->key = MakeRSAKey(raw->bits); });
    MutexLock l(mu_);
    waiting_.push_back(std::move(a));
  }

  std::unique_ptr<Ahead> Take(int bits) {
    MutexLock l(mu_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if ((*it)->bits != bits) continue;
      std::unique_ptr<Ahead> a = std::move(*it);
      waiting_.erase(it);
      return a;
    }
    return nullptr;
  }

 private:
  Mutex mu_;
  // Untaken keys end with the process: their threads are joined and the
  // keys freed by the static destructor.
  std::deque<std::unique_ptr<Ahead>> waiting_ GUARDED_BY(mu_);
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

}  // namespace

void MakeRSAKeysAhead(int bits, int count) {
  for (int i = 0; i < count; ++i) ThePool().Add(bits);
}

std::optional<Result<Key>> TakeRSAKeyAhead(int bits) {
  std::unique_ptr<Ahead> a = ThePool().Take(bits);
  if (!a) return std::nullopt;
  a->maker.join();
  return std::move(a->key);
}

}  // namespace unicorv::base::tls
