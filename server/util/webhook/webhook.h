// The client of every outbound webhook (token reviews, subject access
// reviews, audit batches): a REST client built from a client-configuration
// file (the cluster client's file format: server address, its CA, our own
// credentials), a codec fixed to the caller's group versions, and retries
// with exponential back-off for answers that invite a retry.
//
// Thread safety: a GenericWebhook is immutable after construction; the REST
// client may be used by many threads. WithExponentialBackoff's retries sleep
// on the caller's thread, LaterTries' wait on a timer; both end early when
// the caller's stop fires.
#pragma once

#include <chrono>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/worker_pool.h"
#include "client/rest/client.h"
#include "client/rest/config.h"
#include "client/rest/request.h"
#include "client/rest/result.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::server::util::webhook {

using Error = machinery::util::errors::Error;

// The retry schedule: the first wait is the caller's, each next one 1.5
// times longer, up to 20 % longer at random, at most 5 calls.
inline constexpr double kBackoffFactor = 1.5;
inline constexpr double kBackoffJitter = 0.2;
inline constexpr int kBackoffSteps = 5;

// Whether an error invites another try: a status error suggesting a client
// delay (Timeout, ServerTimeout, i.e. 429 and 504) or an internal error (500
// and above). Transport failures and every other status end the calls.
bool ShouldRetry(const Error& err);

// Calls `call` until it succeeds, fails in a way ShouldRetry refuses, or
// kBackoffSteps calls were made; returns the last call's error. `stop` ends
// the waits early (the last error is returned then). `clock`: null is real.
Error WithExponentialBackoff(base::clock::Duration initial_backoff, const std::function<Error()>& call,
                             std::stop_token stop = {}, base::clock::Clock* clock = nullptr);

// Calls made with no thread waiting, as WithExponentialBackoff makes them:
// each try ends in a callback, the back-off between tries waits on a timer
// (at least as long as an answer's Retry-After asked: a try is one send),
// and the next try is made on `pool` (null: the shared one). A try the
// pool refuses waits on the timer again (kRefusedPause at least), until
// the stop: then the last try's end is the last.
class LaterTriesBase : public std::enable_shared_from_this<LaterTriesBase> {
 public:
  virtual ~LaterTriesBase() = default;

  static constexpr base::clock::Duration kRefusedPause = std::chrono::milliseconds(100);

 protected:
  LaterTriesBase(base::clock::Duration initial_backoff, base::clock::Clock* clock, std::stop_token stop,
                 base::WorkerPool* pool)
      : pause_(initial_backoff), clock_(clock), stop_(std::move(stop)), pool_(pool) {}

  virtual void Try() = 0;
  // Ends the tries with the last one's end.
  virtual void GiveUp() = 0;
  // After a try that ended in `err`: true when another one is due, its
  // timer armed.
  bool TryAgain(const Error& err);

 private:
  void Arm(base::clock::Duration d);
  void Due();

  base::clock::Duration pause_;
  base::clock::Clock* const clock_;
  const std::stop_token stop_;
  base::WorkerPool* const pool_;
  int tries_ = 0;
  std::unique_ptr<base::clock::Timer> timer_;  // till the next try; its function holds no tries
};

// `post` makes one try and hands its end to the function it is given;
// `last` gets the end of the last try. What is returned keeps the tries
// going: its end lets a try due later go.
template <class Answer>
class LaterTries final : public LaterTriesBase {
 public:
  using Tried = std::function<void(Error, Answer)>;
  using PostFn = std::function<void(Tried)>;

  static std::shared_ptr<LaterTries> Start(base::clock::Duration initial_backoff, base::clock::Clock* clock,
                                           std::stop_token stop, PostFn post, Tried last,
                                           base::WorkerPool* pool = nullptr) {
    auto t = std::make_shared<LaterTries>(initial_backoff, clock, std::move(stop), std::move(post), std::move(last),
                                          pool);
    t->Try();
    return t;
  }

  LaterTries(base::clock::Duration initial_backoff, base::clock::Clock* clock, std::stop_token stop, PostFn post,
             Tried last, base::WorkerPool* pool = nullptr)
      : LaterTriesBase(initial_backoff, clock, std::move(stop), pool), post_(std::move(post)), last_(std::move(last)) {}

 private:
  void Try() override {
    post_([s = std::static_pointer_cast<LaterTries>(shared_from_this())](Error err, Answer answer) {
      // Kept before the next try is due: a stop before it is made ends
      // the tries with this one's end.
      s->err_ = std::move(err);
      s->answer_ = std::move(answer);
      if (!s->TryAgain(s->err_)) s->GiveUp();
    });
  }
  void GiveUp() override { last_(std::move(err_), std::move(answer_)); }

  const PostFn post_;
  const Tried last_;
  Error err_;
  Answer answer_;
};

// A plugin's own scheme: its internal records and the one version it sends,
// with the codecs over them.
struct ModuleScheme {
  std::shared_ptr<machinery::runtime::Scheme> scheme;
  std::shared_ptr<machinery::runtime::serializer::CodecFactory> codecs;
  machinery::runtime::GroupVersion version;
};

using AddToSchemeFunc = base::Status (*)(machinery::runtime::Scheme*);

// Registers `internal` and `versioned`; a failure is fatal ("failed to
// enable version [<group/version>]: ..."), as the plugin cannot work without.
ModuleScheme NewModuleScheme(AddToSchemeFunc internal, AddToSchemeFunc versioned,
                             const machinery::runtime::GroupVersion& version);

// A REST client over `cfg` that speaks JSON in `versions`.
base::Result<std::shared_ptr<client::rest::RESTClient>> JSONClientFor(
    client::rest::Config cfg, const machinery::runtime::serializer::CodecFactory& codecs,
    const std::vector<machinery::runtime::GroupVersion>& versions);

// One POST of `body`, ended early when `stop` fires.
client::rest::Result Post(client::rest::RESTClient& rest, std::stop_token stop,
                          const machinery::runtime::ObjectPtr& body);

// The answer of a call as a T: the call's error, the decoding's, or an
// internal error saying `other` when the remote answered another kind.
template <class T>
Error ReadAnswer(const client::rest::Result& res, T* out, std::string_view other) {
  if (Error err = res.error()) return err;
  auto obj = machinery::runtime::MakeObject(T{});
  if (Error err = res.Into(obj)) return err;
  const T* t = obj->template As<T>();
  if (t == nullptr) return Error(base::Internal(std::string(other)));
  *out = *t;
  return {};
}

// A remote's answer to one call is waited for this long at most, unless its
// configuration says otherwise: some calls (a body's authentication asked
// before the request's own deadline runs) have no other end.
inline constexpr std::chrono::seconds kRequestTimeout{30};

class GenericWebhook {
 public:
  // `scheme` must know every one of `versions` ("webhook plugin requires
  // enabling extension resource: <group/version>" otherwise) and outlive the
  // webhook. The file is read now; the remote is not contacted.
  static base::Result<std::shared_ptr<GenericWebhook>> New(
      std::shared_ptr<const machinery::runtime::Scheme> scheme,
      std::shared_ptr<const machinery::runtime::serializer::CodecFactory> codecs,
      const std::string& config_file, const std::vector<machinery::runtime::GroupVersion>& versions,
      base::clock::Duration initial_backoff, base::clock::Clock* clock = nullptr);
  // The same over a plugin's scheme, for its one version.
  static base::Result<std::shared_ptr<GenericWebhook>> New(const ModuleScheme& module, const std::string& config_file,
                                                           base::clock::Duration initial_backoff,
                                                           base::clock::Clock* clock = nullptr);

  const std::shared_ptr<client::rest::RESTClient>& RestClient() const { return rest_; }

  // Post's call made from the process's event loops: no thread waits for
  // the remote meanwhile, and the configured time-out bounds the whole
  // exchange. `done` gets the Result Post would (one try, the sender's
  // Retry-After waits aside) and runs on a loop or on this thread: what it
  // does that may wait goes elsewhere. False, and `done` never run, where
  // the configuration needs a sender of its own (an auth provider, a
  // transport of the caller's): the caller uses Post.
  bool PostLater(std::stop_token stop, const machinery::runtime::ObjectPtr& body,
                 std::function<void(client::rest::Result)> done) const;

  // Whether PostLater sends the call itself.
  bool SendsLater() const { return later_.has_value(); }

  // The method form of the back-off: the Result of the last call.
  client::rest::Result WithExponentialBackoff(const std::function<client::rest::Result()>& call,
                                              std::stop_token stop = {}) const;

  GenericWebhook(std::shared_ptr<client::rest::RESTClient> rest, base::clock::Duration initial_backoff,
                 base::clock::Clock* clock, std::shared_ptr<const void> keep_alive)
      : rest_(std::move(rest)), initial_backoff_(initial_backoff), clock_(clock),
        keep_alive_(std::move(keep_alive)) {}

 private:
  std::shared_ptr<client::rest::RESTClient> rest_;
  base::clock::Duration initial_backoff_;
  base::clock::Clock* clock_;
  std::shared_ptr<const void> keep_alive_;  // the scheme and codecs the codec reads
  std::optional<client::rest::Config> later_;  // set where PostLater may send itself
};

}  // namespace unicorv::server::util::webhook
