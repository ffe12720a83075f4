/*
 * Obtains a node's client certificate by filing a signing request and waiting for the decision on
 * it. RequestNodeCertificate builds the request and names it by a digest of key, subject and
 * usages, so a restarted agent finds its earlier request again. RequestCertificate creates that
 * object, or adopts the existing one if EnsureCompatible accepts it. Decide then judges the object
 * in hand and, while that is undecided, the versions a watch delivers.
 */
#include "pkg/corvlet/util/csr/csr.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "client/util/cert/pem.h"
#include "machinery/api/errors/errors.h"
#include "machinery/watch/until.h"
#include "pkg/apis/certificates/types.h"

namespace unicorv::pkg::corvlet::util::csr {
namespace {

namespace certapi = ::unicorv::pkg::apis::certificates::v1beta1;
namespace watch = ::unicorv::machinery::watch;

// URL-safe base64 without "=" padding: three bytes give four characters, a remainder of one gives
// two and a remainder of two gives three.
std::string Base64URL(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended over their neighbours
    // where char is signed.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// These feed the digest in this order, so adding, removing or reordering one changes the request
// name, and requests filed earlier are no longer found.
const std::vector<std::string>& Usages() {
  static const std::vector<std::string> u = {"digital signature", "key encipherment", "client auth"};
  return u;
}

// Same subject, and signed by `key`.
base::Status EnsureCompatible(const certapi::CertificateSigningRequest& got, const std::string& built_pem,
                              EVP_PKEY* key) {
  auto a = ::unicorv::pkg::apis::certificates::ParseCSRBytes(got.Spec.Request.data);
  if (!a.ok()) return base::InvalidArgument(fmt::format("unable to parse new csr: {}", a.status().message()));
  auto b = ::unicorv::pkg::apis::certificates::ParseCSRBytes(built_pem);
  if (!b.ok()) return base::InvalidArgument(fmt::format("unable to parse original csr: {}", b.status().message()));
  auto* ra = static_cast<X509_REQ*>(a->native());
  auto* rb = static_cast<X509_REQ*>(b->native());
  if (X509_NAME_cmp(X509_REQ_get_subject_name(ra), X509_REQ_get_subject_name(rb)) != 0) {
    // The buffers serve the message only: a long name is cut to fit, while the comparison above
    // used the full names.
    char na[256], nb[256];
    X509_NAME_oneline(X509_REQ_get_subject_name(ra), na, sizeof na);
    X509_NAME_oneline(X509_REQ_get_subject_name(rb), nb, sizeof nb);
    return base::InvalidArgument(fmt::format("csr subjects differ: new: {}, orig: {}", na, nb));
  }
  // Checks against the caller's key and not the public key inside the request, so a request signed
  // by another key fails even with the same subject. Anything but 1 is a refusal, since errors are
  // reported as values below 1 too.
  if (X509_REQ_verify(ra, key) != 1) {
    return base::InvalidArgument("error validating signature new CSR against old key: signature does not verify");
  }
  return base::OkStatus();
}

// The decision on one version of the request; none while undecided.
std::optional<base::Result<std::string>> Decide(const certapi::CertificateSigningRequest& csr, const std::string& uid) {
  // A new UID under the same name means the object was deleted and created again, so its decision
  // is not the answer to this request.
  if (csr.ObjectMeta.UID != uid) {
    return base::Result<std::string>(
        base::FailedPrecondition(fmt::format("csr {} changed UIDs", base::strings::Quote(csr.ObjectMeta.Name))));
  }
  // The first decisive condition in list order wins. An approval without certificate data leaves
  // the request undecided, because the certificate may arrive in a later update.
  for (const auto& c : csr.Status.Conditions) {
    if (c.Type == "Denied") {
      return base::Result<std::string>(base::PermissionDenied(
          fmt::format("certificate signing request is not approved, reason: {}, message: {}", c.Reason, c.Message)));
    }
    if (c.Type == "Approved" && !csr.Status.Certificate.data.empty()) {
      return base::Result<std::string>(csr.Status.Certificate.data);
    }
  }
  return std::nullopt;
}

// Creates the request under `name`, or takes the one an earlier run made
// under it when it is still this key's, then waits for its decision.
base::Result<std::string> RequestCertificate(certificate::CSRClient& client, const std::string& csr_pem,
                                             const std::string& name, const std::vector<std::string>& usages,
                                             EVP_PKEY* key, std::stop_token stop, std::chrono::nanoseconds wait) {
  certapi::CertificateSigningRequest req;
  req.TypeMeta.Kind = "CertificateSigningRequest";
  req.ObjectMeta.Name = name;
  req.Spec.Request = machinery::reflect::Bytes(csr_pem);
  req.Spec.Usages = usages;
  auto [made, err] = client.Create(req);
  // The name is derived from the key, so a name already taken most likely belongs to an earlier
  // run and leads to the reuse path below.
  if (err && !machinery::api::errors::IsAlreadyExists(err)) {
    return base::Unavailable(fmt::format("cannot create certificate signing request: {}", err.Text()));
  }
  if (err) {
    base::LogInfo("csr for this node already exists, reusing");
    auto [got, gerr] = client.Get(req.ObjectMeta.Name);
    if (gerr) return base::Unavailable(fmt::format("cannot retrieve certificate signing request: {}", gerr.Text()));
    if (auto st = EnsureCompatible(got, csr_pem, key); !st.ok()) {
      return base::InvalidArgument(fmt::format("retrieved csr is not compatible: {}", st.message()));
    }
    base::LogInfo("csr for this node is still valid");
    made = std::move(got);
  }
  // Keeps the status code and extends only the text, so a denial still reaches the caller as
  // PermissionDenied.
  auto wrap = [](base::Status st) {
    return base::Status(st.code(), fmt::format("cannot watch on the certificate signing request: {}", st.message()));
  };
  // The object as it is now, then its changes, for at most `wait`.
  if (auto d = Decide(made, made.ObjectMeta.UID)) return d->ok() ? *d : base::Result<std::string>(wrap(d->status()));
  machinery::apis::meta::v1::ListOptions opts;
  opts.FieldSelector = "metadata.name=" + made.ObjectMeta.Name;
  opts.Watch = true;
  // Starting from the version just judged leaves no gap: a decision made between that read and the
  // watch still arrives as an event.
  opts.ResourceVersion = made.ObjectMeta.ResourceVersion;
  opts.TimeoutSeconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  auto [w, werr] = client.Watch(opts);
  if (werr) return wrap(werr.ToStatus());
  // The callback holds its own copy of w. If a stop was requested earlier, it runs right here,
  // before the wait begins.
  std::stop_callback end(stop, [w = w] { w->Stop(); });
  // The wait is timed here too: a watch the server keeps open past it, or
  // one that ends early, is not taken for an answer. An early end (a broken
  // connection, a stop) says so rather than reading as the time-out.
  std::string cert;
  const std::string uid = made.ObjectMeta.UID;
  // false keeps waiting, true ends the wait with `cert` filled in, and an error ends it with that
  // error.
  auto decided = [&](const watch::Event& ev) -> base::Result<bool> {
    if (ev.type != watch::kAdded && ev.type != watch::kModified) return false;
    const auto* csr = ev.object ? ev.object->As<certapi::CertificateSigningRequest>() : nullptr;
    if (csr == nullptr) return false;
    auto d = Decide(*csr, uid);
    if (!d) return false;
    if (!d->ok()) return d->status();
    cert = **d;
    return true;
  };
  auto result = watch::Until(wait, *w, {decided});
  if (!result.status.ok()) return wrap(result.status);
  return cert;
}

}  // namespace

// Equal inputs give equal names, which is what makes a request reusable. The key enters as PEM
// text, so the same key encoded differently gets another name.
std::string DigestedName(const std::string& key_pem, const client::util::cert::Name& subject,
                         const std::vector<std::string>& usages) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha512_256(), nullptr);
  auto feed = [&](std::string_view item) {
    // "|" is not in the base64 alphabet, so it marks where an item ends: "ab", "c" and "a", "bc"
    // give different digests.
    std::string enc = Base64URL(item) + "|";
    EVP_DigestUpdate(ctx, enc.data(), enc.size());
  };
  feed(key_pem);
  feed(subject.CommonName);
  for (const auto& o : subject.Organization) feed(o);
  for (const auto& u : usages) feed(u);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, sum, &n);
  EVP_MD_CTX_free(ctx);
  // The digest has 32 bytes: ten groups of three make 40 characters and the last two bytes 3 more,
  // so the name is 9 + 43 = 52 characters long.
  return "node-csr-" + Base64URL(std::string_view(reinterpret_cast<const char*>(sum), n));
}

base::Result<std::string> RequestNodeCertificate(certificate::CSRClient& client, const std::string& key_pem,
                                                 const std::string& node_name, std::stop_token stop,
                                                 std::chrono::nanoseconds wait) {
  // Parsed first, so a bad key fails before anything is sent to the server.
  auto key = client::util::cert::ParsePrivateKeyPEM(key_pem);
  if (!key.ok()) {
    return base::InvalidArgument(fmt::format("invalid private key for certificate request: {}", key.status().message()));
  }
  client::util::cert::Name subject{.CommonName = "system:node:" + node_name, .Organization = {"system:nodes"}};
  auto csr_pem = client::util::cert::MakeCSR(key->get(), subject, {}, {});
  if (!csr_pem.ok()) {
    return base::Internal(fmt::format("unable to generate certificate request: {}", csr_pem.status().message()));
  }
  // The name comes from the key, subject and usages and not from the request text, whose signature
  // can differ from run to run, as with ECDSA. For the same reason reuse compares subject and
  // signature and not bytes.
  return RequestCertificate(client, *csr_pem, DigestedName(key_pem, subject, Usages()), Usages(), key->get(), stop,
                            wait);
}

}  // namespace unicorv::pkg::corvlet::util::csr
