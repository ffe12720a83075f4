/*
 * Obtains and renews a TLS certificate by filing signing requests with the cluster and storing
 * what comes back. New loads a starting pair, Start sets the first deadline and launches Loop, and
 * Loop sleeps and calls RotateCerts. That in turn chains GenerateCSR, RequestCertificate and the
 * store's Update before publishing the result through cert_. The mutex mu_ covers cert_ alone; the
 * deadline and the force flag are plain fields, set up before the thread exists and updated by
 * RotateCerts.
 */
#include "pkg/corvlet/certificate/manager.h"

#include <fmt/format.h>

#include <random>

#include "base/log.h"
#include "base/tls/pem.h"

namespace unicorv::pkg::corvlet::certificate {
namespace {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace watch = ::unicorv::machinery::watch;
using std::chrono::seconds;

class TypedCSRs final : public CSRClient {
 public:
  explicit TypedCSRs(client::corvane::typed::certificates::v1beta1::CertificateSigningRequestInterface csrs)
      : csrs_(std::move(csrs)) {}
  std::pair<certapi::CertificateSigningRequest, Error> Create(const certapi::CertificateSigningRequest& csr) override {
    return csrs_.Create(csr);
  }
  std::pair<std::shared_ptr<watch::Interface>, Error> Watch(const metav1::ListOptions& options) override {
    return csrs_.Watch(options);
  }
  std::pair<certapi::CertificateSigningRequest, Error> Get(const std::string& name) override {
    return csrs_.Get(name, {});
  }

 private:
  client::corvane::typed::certificates::v1beta1::CertificateSigningRequestInterface csrs_;
};

// Returns a value in [0, 1). The engine is thread-local, so concurrent callers need no lock.
double Uniform() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(rng);
}

}  // namespace

std::shared_ptr<CSRClient> CSRClientOf(std::shared_ptr<client::corvane::Clientset> cs) {
  return CSRClientOf(cs->CertificatesV1beta1()->CertificateSigningRequests());
}

std::shared_ptr<CSRClient> CSRClientOf(client::corvane::typed::certificates::v1beta1::CertificateSigningRequestInterface csrs) {
  return std::make_shared<TypedCSRs>(std::move(csrs));
}

base::Result<StartingCertificate> GetCurrentCertificateOrBootstrap(Store& store,
                                                                   const std::optional<std::string>& bootstrap_cert_pem,
                                                                   const std::optional<std::string>& bootstrap_key_pem) {
  auto current = store.Current();
  if (current.ok()) return StartingCertificate{.cert = std::move(*current), .force_rotation = false};
  // Only the absence of a pair leads on to the bootstrap texts. Other store errors stop
  // construction, so a read failure is not mistaken for a first start.
  if (!base::Is(current.status(), kNoCertKey)) return current.status();
  // One text without the other counts as no bootstrap pair at all. Texts that are both present but
  // do not parse give an error instead.
  if (!bootstrap_cert_pem || !bootstrap_key_pem) return StartingCertificate{.cert = std::nullopt, .force_rotation = true};
  UNICORV_ASSIGN_OR_RETURN(TLSCertificate boot, ParsePair(*bootstrap_cert_pem, *bootstrap_key_pem));
  return StartingCertificate{.cert = std::move(boot), .force_rotation = true};
}

base::Result<std::unique_ptr<Manager>> Manager::New(Config config) {
  std::unique_ptr<Manager> m(new Manager(std::move(config)));
  UNICORV_ASSIGN_OR_RETURN(StartingCertificate start,
                           GetCurrentCertificateOrBootstrap(*m->c_.CertificateStore, m->c_.BootstrapCertificatePEM,
                                                            m->c_.BootstrapKeyPEM));
  {
    base::WriterLock lock(m->mu_);
    m->cert_ = std::move(start.cert);
  }
  m->force_rotation_ = start.force_rotation;
  return m;
}

Manager::~Manager() {
  // Stop must be requested before the join, or the join could wait on a thread sleeping until a
  // distant deadline.
  own_stop_.request_stop();
  if (thread_.joinable()) thread_.join();
}

// The configured clock is a raw pointer that the manager does not own, so it has to outlive the
// manager.
base::clock::Clock& Manager::Clock() const {
  return c_.Clock ? *c_.Clock : static_cast<base::clock::Clock&>(base::clock::RealClock::Get());
}

std::optional<TLSCertificate> Manager::Current() const {
  base::ReaderLock lock(mu_);
  return cert_;
}

// Call this before Start, which looks for a client once and launches no thread without one.
base::Status Manager::SetCertificateSigningRequestClient(std::shared_ptr<CSRClient> client) {
  if (c_.CertificateSigningRequestClient) {
    return base::FailedPrecondition("CertificateSigningRequestClient is already set.");
  }
  c_.CertificateSigningRequestClient = std::move(client);
  return base::OkStatus();
}

base::clock::Time Manager::NextRotationDeadline() const {
  base::ReaderLock lock(mu_);
  if (!cert_) return Clock().Now();
  double total = std::chrono::duration<double, std::nano>(cert_->not_after - cert_->not_before).count();
  // The jitter adds up to 20 % of the lifetime and the next line takes off 30 %. For a 100 h
  // certificate and a draw of 0.5, that is 100 + 10 - 30 = 80 h after not_before.
  double jittered = total + std::floor(Uniform() * 0.2 * total);
  auto offset = std::chrono::nanoseconds(static_cast<int64_t>(jittered - std::floor(0.3 * total)));
  return cert_->not_before + std::chrono::duration_cast<base::clock::Time::duration>(offset);
}

bool Manager::ShouldRotate() const {
  {
    base::ReaderLock lock(mu_);
    if (!cert_) return true;
  }
  return force_rotation_ || Clock().Now() > deadline_;
}

base::Result<std::pair<std::string, std::string>> GenerateCSR(const client::util::cert::CertificateRequest& tmpl) {
  auto key = base::tls::NewECKey("P-256");
  if (!key.ok()) return base::Internal(fmt::format("unable to generate a new private key: {}", key.status().message()));
  auto key_pem = base::tls::KeyPEM(key->get());
  if (!key_pem.ok()) {
    return base::Internal(fmt::format("unable to marshal the new key to DER: {}", key_pem.status().message()));
  }
  auto csr = client::util::cert::MakeCSRFromTemplate(key->get(), tmpl);
  if (!csr.ok()) {
    return base::Internal(fmt::format("unable to create a csr from the private key: {}", csr.status().message()));
  }
  return std::pair{*std::move(csr), *std::move(key_pem)};
}

// Needs a client to be set, as it is dereferenced unchecked. On any failure cert_, the deadline
// and the force flag keep their values, so Current goes on returning the previous certificate.
bool Manager::RotateCerts(std::stop_token stop) {
  auto generated = GenerateCSR(c_.Template);
  if (!generated.ok()) {
    base::LogError("Unable to generate a certificate signing request: {}", generated.status().message());
    return false;
  }
  const auto& [csr, key_pem] = *generated;
  auto cert = RequestCertificate(*c_.CertificateSigningRequestClient, csr, c_.Usages, stop);
  if (!cert.ok()) {
    base::LogError("Failed while requesting a signed certificate from the master: {}", cert.status().message());
    return false;
  }
  // The key is handed to the store only together with its certificate; a failed attempt drops it,
  // and the next one starts from a new key.
  auto stored = c_.CertificateStore->Update(*cert, key_pem);
  if (!stored.ok()) {
    base::LogError("Unable to store the new cert/key pair: {}", stored.status().message());
    return false;
  }
  {
    base::WriterLock lock(mu_);
    cert_ = std::move(*stored);
  }
  // NextRotationDeadline takes mu_ for reading, so the writer lock above has to be released first.
  deadline_ = NextRotationDeadline();
  force_rotation_ = false;
  return true;
}

void Manager::Start(std::stop_token stop) {
  if (!c_.CertificateSigningRequestClient) {
    UNICORV_V(2)("Certificate rotation is not enabled, no connection to the apiserver.");
    return;
  }
  UNICORV_V(2)("Certificate rotation is enabled.");
  deadline_ = NextRotationDeadline();
  // Links the caller's token to own_stop_, so the thread watches one token that either the caller
  // or the destructor can trigger. Declared after own_stop_, the callback is destroyed before it.
  forward_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([this] { own_stop_.request_stop(); }));
  // Assigning to a joinable std::thread terminates the process, so Start may launch the thread
  // only once per manager.
  thread_ = std::thread([this, st = own_stop_.get_token()] { Loop(st); });
}

void Manager::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!ShouldRotate()) {
      auto wait = deadline_ - Clock().Now();
      // At exactly the deadline ShouldRotate is still false but the wait is zero, so the sleep is
      // skipped. After a full sleep, rotation follows without a second check.
      if (wait > base::clock::Time::duration::zero() &&
          !Clock().Sleep(std::chrono::duration_cast<base::clock::Duration>(wait), stop)) {
        return;
      }
    }
    bool done = false;
    auto pause = seconds(2);
    // Up to seven attempts, the first at once, with pauses of 2, 4, 8, 16, 32 and 64 s between
    // them, each stretched by up to 10 %: about 126 to 139 s in all.
    for (int attempt = 0; attempt < 7 && !done && !stop.stop_requested(); ++attempt) {
      if (attempt > 0) {
        auto d = std::chrono::duration_cast<base::clock::Duration>(pause * (1 + 0.1 * Uniform()));
        if (!Clock().Sleep(d, stop)) return;
        pause *= 2;
      }
      done = RotateCerts(stop);
    }
    if (!done) base::LogError("Reached backoff limit, still unable to rotate certs: timed out waiting for the condition");
    // After the quick attempts fail, it keeps trying at a fixed 128 s interval until one succeeds
    // or the sleep is cut short.
    while (!done) {
      if (!Clock().Sleep(seconds(128), stop)) return;
      done = RotateCerts(stop);
    }
  }
}

base::Result<std::string> RequestCertificate(CSRClient& client, const std::string& csr_pem,
                                             const std::vector<std::string>& usages, std::stop_token stop) {
  base::LogInfo("Requesting new certificate.");
  certapi::CertificateSigningRequest req;
  req.TypeMeta.Kind = "CertificateSigningRequest";
  req.ObjectMeta.GenerateName = "csr-";
  req.Spec.Request = machinery::reflect::Bytes(csr_pem);
  req.Spec.Usages = usages;
  auto [made, err] = client.Create(req);
  if (err) return base::Unavailable(fmt::format("cannot create certificate signing request: {}", err.Text()));
  metav1::ListOptions opts;
  opts.FieldSelector = "metadata.name=" + made.ObjectMeta.Name;
  opts.Watch = true;
  opts.TimeoutSeconds = 3600;
  auto [w, werr] = client.Watch(opts);
  if (werr) return base::Unavailable(fmt::format("cannot watch on the certificate signing request: {}", werr.Text()));
  // Stopping the watch is what wakes the blocking Take below when a stop is requested. Stopper
  // also calls Stop on every return path, so Stop can run twice on the same watch.
  std::stop_callback end(stop, [w = w] { w->Stop(); });
  struct Stopper {
    std::shared_ptr<watch::Interface> w;
    ~Stopper() { w->Stop(); }
  } stopper{w};
  while (auto ev = w->ResultChan().Take()) {
    if (ev->type != watch::kModified && ev->type != watch::kAdded) continue;
    const auto* csr = ev->object ? ev->object->As<certapi::CertificateSigningRequest>() : nullptr;
    // The watch selects by name, which a recreated object could reuse; the UID ties the event to
    // the request made here.
    if (csr == nullptr || csr->ObjectMeta.UID != made.ObjectMeta.UID) continue;
    // Conditions are taken in list order. Approved without a certificate returns nothing yet, so
    // the loop waits for a later event that carries one, while a Denied reached first ends the
    // wait with an error.
    for (const auto& c : csr->Status.Conditions) {
      if (c.Type == "Denied") {
        return base::PermissionDenied(fmt::format(
            "certificate signing request is not approved, reason: {}, message: {}", c.Reason, c.Message));
      }
      if (c.Type == "Approved" && !csr->Status.Certificate.data.empty()) return csr->Status.Certificate.data;
    }
  }
  return base::Unavailable("watch channel closed");
}

}  // namespace unicorv::pkg::corvlet::certificate
