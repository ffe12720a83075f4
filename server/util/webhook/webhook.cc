/*
 * Builds a REST client from a configuration file and sends webhook calls through it, either
 * blocking or from the event loops. GenericWebhook::New checks the scheme, loads the configuration
 * and keeps a copy of it only when PostLater may send by itself. Retries come in two forms that
 * share ShouldRetry and the same growth of the pause: a loop that sleeps on the caller's thread,
 * and LaterTriesBase, which goes from timer to event loop to worker pool for each further try.
 */
#include "server/util/webhook/webhook.h"

#include "base/http/loop_call.h"
#include "base/log.h"
#include "base/worker_pool.h"
#include "client/rest/transport.h"
#include "machinery/util/framer/io.h"
#include "client/rest/config.h"
#include "client/tools/clientcmd/loader.h"
#include "client/tools/clientcmd/merged_client_builder.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/wait/wait.h"

namespace unicorv::server::util::webhook {

namespace apierrors = machinery::api::errors;
namespace clientcmd = client::tools::clientcmd;

bool ShouldRetry(const Error& err) {
  // No error means success, so this also ends the retry loops after a good call.
  if (!err) return false;
  if (apierrors::SuggestsClientDelay(err).suggested) return true;
  return apierrors::IsInternalError(err);
}

// The first call is made even if `stop` has already fired, so the returned error always comes from
// a real call. Jitter is added to each wait but not carried into `pause`: starting at 100 ms, the
// base waits are 100, 150, 225 and 337.5 ms.
Error WithExponentialBackoff(base::clock::Duration initial_backoff, const std::function<Error()>& call,
                             std::stop_token stop, base::clock::Clock* clock) {
  base::clock::Clock& clk = clock ? *clock : base::clock::RealClock::Get();
  base::clock::Duration pause = initial_backoff;
  Error last;
  for (int i = 0; i < kBackoffSteps; ++i) {
    if (i != 0) {
      base::clock::Duration d = pause > base::clock::Duration::zero()
                                    ? machinery::util::wait::Jitter(pause, kBackoffJitter)
                                    : pause;
      if (d > base::clock::Duration::zero() && !clk.Sleep(d, stop)) return last;
      // With a zero initial back-off nothing sleeps, so the stop has to be checked separately
      // here.
      if (stop.stop_requested()) return last;
      pause = base::clock::Duration(
          static_cast<int64_t>(static_cast<double>(pause.count()) * kBackoffFactor));
    }
    last = call();
    if (!ShouldRetry(last)) return last;
  }
  return last;
}

bool LaterTriesBase::TryAgain(const Error& err) {
  // The order matters: only a retriable error counts as a try. The fifth one raises tries_ to 5
  // and ends the sequence, so at most four further tries are armed.
  if (!ShouldRetry(err) || ++tries_ >= kBackoffSteps || stop_.stop_requested()) return false;
  base::clock::Duration d = pause_ > base::clock::Duration::zero()
                                ? machinery::util::wait::Jitter(pause_, kBackoffJitter)
                                : base::clock::Duration::zero();
  pause_ = base::clock::Duration(static_cast<int64_t>(static_cast<double>(pause_.count()) * kBackoffFactor));
  // Never sooner than the remote asked (Retry-After): the blocking sender
  // waits so before each of its own sends.
  if (const apierrors::ClientDelay asked = apierrors::SuggestsClientDelay(err); asked.seconds > 0) {
    d = std::max<base::clock::Duration>(d, std::chrono::seconds(asked.seconds));
  }
  // At least one tick, so the timer is never armed with a zero or negative delay.
  Arm(std::max(d, base::clock::Duration(1)));
  return true;
}

// The object owns the timer, so the timer's function holds only a weak reference; a strong one
// would be a cycle keeping both alive. Once the last owner has gone, lock() yields null and
// nothing is posted.
void LaterTriesBase::Arm(base::clock::Duration d) {
  // The timer's function runs under the clock's lock: the rest is done on
  // a loop, where the tries' last reference may go too.
  auto due = [weak = weak_from_this()] {
    if (auto s = weak.lock()) base::http::PostOnLoop([s = std::move(s)] { s->Due(); });
  };
  base::clock::Clock& clock = clock_ ? *clock_ : base::clock::RealClock::Get();
  timer_ = clock.AfterFunc(d, std::move(due));
}

void LaterTriesBase::Due() {
  if (stop_.stop_requested()) return GiveUp();
  base::WorkerPool& pool = pool_ ? *pool_ : base::WorkerPool::Shared();
  // The queued job holds a strong reference, so the object lives until its try has run. A refusal
  // leaves tries_ and pause_ as they are, so it doesn't use up one of the five calls.
  if (pool.TrySubmit([s = shared_from_this()] { s->Try(); })) return;
  // A full pool: the try waits again rather than never being made.
  Arm(std::max(pause_, kRefusedPause));
}

ModuleScheme NewModuleScheme(AddToSchemeFunc internal, AddToSchemeFunc versioned,
                             const machinery::runtime::GroupVersion& version) {
  ModuleScheme out;
  out.scheme = std::make_shared<machinery::runtime::Scheme>();
  out.version = version;
  base::Status st = internal(out.scheme.get());
  // The versioned types are registered only after the internal ones succeeded, so the fatal
  // message carries the first failure.
  if (st.ok()) st = versioned(out.scheme.get());
  if (!st.ok()) base::LogFatal("failed to enable version [{}]: {}", version.String(), st.message());
  // The factory gets a raw pointer to the scheme, which is why ModuleScheme carries both together.
  out.codecs = std::make_shared<machinery::runtime::serializer::CodecFactory>(out.scheme.get());
  return out;
}

base::Result<std::shared_ptr<client::rest::RESTClient>> JSONClientFor(
    client::rest::Config cfg, const machinery::runtime::serializer::CodecFactory& codecs,
    const std::vector<machinery::runtime::GroupVersion>& versions) {
  machinery::runtime::SerializerInfo info;
  info.MediaType = client::rest::kContentTypeJSON;
  info.EncodesAsText = true;
  info.Serializer = codecs.LegacyCodec(versions);
  cfg.NegotiatedSerializer =
      std::make_shared<machinery::runtime::serializer::NegotiatedSerializerWrapper>(std::move(info));
  cfg.ContentType = client::rest::kContentTypeJSON;
  return client::rest::UnversionedRESTClientFor(cfg);
}

client::rest::Result Post(client::rest::RESTClient& rest, std::stop_token stop,
                          const machinery::runtime::ObjectPtr& body) {
  return rest.Post().Context(std::move(stop)).Body(body).Do();
}

base::Result<std::shared_ptr<GenericWebhook>> GenericWebhook::New(const ModuleScheme& module,
                                                                  const std::string& config_file,
                                                                  base::clock::Duration initial_backoff,
                                                                  base::clock::Clock* clock) {
  return New(module.scheme, module.codecs, config_file, {module.version}, initial_backoff, clock);
}

base::Result<std::shared_ptr<GenericWebhook>> GenericWebhook::New(
    std::shared_ptr<const machinery::runtime::Scheme> scheme,
    std::shared_ptr<const machinery::runtime::serializer::CodecFactory> codecs,
    const std::string& config_file, const std::vector<machinery::runtime::GroupVersion>& versions,
    base::clock::Duration initial_backoff, base::clock::Clock* clock) {
  // Checked before the file is read, so a version without registered types is reported ahead of
  // any configuration error.
  for (const machinery::runtime::GroupVersion& gv : versions) {
    if (scheme->KnownTypes(gv).empty()) {
      return base::FailedPrecondition("webhook plugin requires enabling extension resource: " +
                                      gv.String());
    }
  }
  auto rules = std::make_shared<clientcmd::ClientConfigLoadingRules>();
  rules->ExplicitPath = config_file;
  clientcmd::DeferredLoadingClientConfig loader(rules, std::make_shared<clientcmd::ConfigOverrides>());
  UNICORV_ASSIGN_OR_RETURN(client::rest::Config cfg, loader.ToRestConfig());
  if (clock) cfg.Clock = clock;
  // Zero counts as unset here; a time-out from the configuration is left alone.
  if (cfg.Timeout == std::chrono::nanoseconds::zero()) cfg.Timeout = kRequestTimeout;
  // Sent from the loops only by the common sender with its own wrappers.
  std::optional<client::rest::Config> later;
  // Copied after the clock and time-out are filled in and before cfg is moved away below. Since a
  // caller's clock was stored in cfg.Clock, passing one also leaves `later` empty, and PostLater
  // then returns false.
  if (!cfg.AuthProvider && !cfg.Transport && !cfg.Clock) later = cfg;
  UNICORV_ASSIGN_OR_RETURN(std::shared_ptr<client::rest::RESTClient> rest,
                           JSONClientFor(std::move(cfg), *codecs, versions));
  struct Keep {
    std::shared_ptr<const machinery::runtime::Scheme> scheme;
    std::shared_ptr<const machinery::runtime::serializer::CodecFactory> codecs;
  };
  // The moves must come after JSONClientFor, which still reads *codecs. The pointer is later held
  // as shared_ptr<const void>, whose control block still destroys a Keep properly.
  auto keep = std::make_shared<const Keep>(Keep{std::move(scheme), std::move(codecs)});
  auto w = std::make_shared<GenericWebhook>(std::move(rest), initial_backoff, clock, std::move(keep));
  w->later_ = std::move(later);
  return w;
}

namespace {

// Keeps the request the sender's wrappers made (credentials, user agent,
// impersonation), sending nothing.
class Capture final : public client::rest::HTTPClient {
 public:
  base::Result<client::rest::HTTPResponse> Do(const client::rest::HTTPRequest& req) override {
    got = req;
    // The error is only a way out of the wrapper chain; PostLater ignores it and looks at `got`
    // instead.
    return base::Cancelled("kept");
  }
  std::optional<client::rest::HTTPRequest> got;
};

}  // namespace

bool GenericWebhook::PostLater(std::stop_token stop, const machinery::runtime::ObjectPtr& body,
                               std::function<void(client::rest::Result)> done) const {
  if (!later_) return false;
  // Shared because the answer callback needs the same request again, to turn the raw response into
  // a Result through Answered.
  auto r = std::make_shared<client::rest::Request>(rest_->Post());
  r->Body(body);
  auto prepared = r->Prepared();
  if (!prepared.ok()) {
    // From here a failure goes to `done` and the return value is true: the call counts as handled,
    // and a caller that also used Post would report it twice.
    done(client::rest::Result(Error(prepared.status())));
    return true;
  }
  auto capture = std::make_shared<Capture>();
  auto wrapped = client::rest::HTTPWrappersForConfig(*later_, capture);
  if (!wrapped.ok()) {
    done(client::rest::Result(Error(wrapped.status())));
    return true;
  }
  (void)(*wrapped)->Do(*prepared);
  // Empty when a wrapper returned without passing the request on. `done` hasn't run yet, so false
  // still lets the caller fall back to Post.
  if (!capture->got) return false;
  auto tls = client::rest::TLSConfigFor(*later_);
  if (!tls.ok()) {
    done(client::rest::Result(Error(tls.status())));
    return true;
  }
  const client::rest::HTTPRequest& got = *capture->got;
  // The target is just "/" here, as the full URL goes to CallOnLoop separately; 11 is Beast's
  // notation for HTTP/1.1.
  base::http::Request req{base::http::bh::string_to_verb(got.method), "/", 11};
  for (const auto& [name, values] : got.header.fields()) {
    // insert appends where set would replace, so a header with several values keeps them all.
    for (const std::string& v : values) req.insert(name, v);
  }
  if (got.body) req.body() = *got.body;
  base::http::LoopCallOptions opts;
  // `tls` holds an optional inside a result: the first test above was for failure, this one is for
  // whether there are TLS settings at all.
  if (*tls) opts.tls = std::move(**tls);
  opts.timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(later_->Timeout);
  base::http::CallOnLoop(got.url, std::move(req), std::move(opts), std::move(stop),
                         [r, done = std::move(done)](base::Result<base::http::Response> answer) {
                           if (!answer.ok()) return done(client::rest::Result(Error(answer.status())));
                           client::rest::HTTPResponse res;
                           res.status = static_cast<int>(answer->result_int());
                           for (const auto& f : *answer) {
                             res.header.Add(std::string(f.name_string()), std::string(f.value()));
                           }
                           // The size must be read before the body is moved into the reader below.
                           res.content_length = static_cast<int64_t>(answer->body().size());
                           res.body = std::make_unique<machinery::util::framer::StringReader>(
                               std::move(answer->body()));
                           done(r->Answered(res));
                         });
  return true;
}

// The shared loop knows only errors, so the lambda stores the full Result in `last` and passes on
// its error. Capturing by reference is fine because the loop runs to its end within this call, and
// its first call is unconditional, so `last` is always assigned.
client::rest::Result GenericWebhook::WithExponentialBackoff(
    const std::function<client::rest::Result()>& call, std::stop_token stop) const {
  client::rest::Result last;
  (void)webhook::WithExponentialBackoff(
      initial_backoff_,
      [&]() {
        last = call();
        return last.error();
      },
      std::move(stop), clock_);
  return last;
}

}  // namespace unicorv::server::util::webhook
