/*
 * Keeps a node's certificate and key as files and picks the pair in use through a symlink.
 * NewFileStore runs Recover before it hands the store out, so a switch that was cut off is
 * completed first. Update writes a new time-stamped file, reads it back through LoadFile and
 * ParsePair, and moves the link with UpdateSymlink, then lets Prune delete old files. Current goes
 * the other way: it follows the link, or falls back to separate certificate and key files. Both
 * end in ParsePair, which checks that the key belongs to the first certificate.
 */
#include "pkg/corvlet/certificate/store.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/tls/cert.h"
#include "base/tls/pem.h"
#include "client/util/cert/pem.h"

namespace unicorv::pkg::corvlet::certificate {
namespace {

namespace fs = std::filesystem;
using base::strings::Quote;
using Clock = std::chrono::system_clock;

// ASN1_TIME_to_tm gives the fields in UTC, hence timegm: mktime would read them as local time and
// shift the validity by the zone's offset.
Clock::time_point AsTime(const ASN1_TIME* t) {
  struct tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return Clock::from_time_t(timegm(&tm));
}

// Exists following links (a dangling link does not exist).
base::Result<bool> Exists(const std::string& p) {
  std::error_code ec;
  bool e = fs::exists(p, ec);
  // Absence is an answer, not an error. Other failures, such as a parent directory that may not be
  // searched, go to the caller instead of passing for "missing".
  if (ec && ec != std::errc::no_such_file_or_directory) return base::Internal(ec.message());
  return e;
}

// The first PEM block of `text` in the standard armour (base64 in lines
// of 64, "\n" line ends), its headers kept; none when there is no block.
std::optional<std::string> FirstBlock(std::string_view text) {
  std::optional<base::tls::PEMBlock> first;
  base::tls::EachPEMBlock(text, [&](const base::tls::PEMBlock& b) {
    first = b;
    return true;
  });
  if (!first) return std::nullopt;
  auto block = base::tls::EncodePEMBlock(*first);
  // A block that cannot be encoded again counts as no block, so Update has a single failure to
  // report for each input.
  if (!block.ok()) return std::nullopt;
  return *std::move(block);
}

// What a path itself is, links not followed: a dangling link is kLink here while Exists calls it
// missing. kOther is anything else that is present, a directory included.
enum class Kind { kMissing, kLink, kOther };
base::Result<Kind> Inspect(const std::string& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return base::Internal(ec.message());
  if (!fs::exists(st)) return Kind::kMissing;
  return fs::is_symlink(st) ? Kind::kLink : Kind::kOther;
}

// The store over one directory and prefix. Its public methods beyond Store's are used inside this
// unit: NewFileStore calls Recover while it still holds the concrete type.
class FileStore final : public Store {
 public:
  // An empty `now` is replaced by the system clock here, so Update can call now_ without a check.
  FileStore(std::string prefix, std::string cert_dir, std::string key_dir, std::string cert_file, std::string key_file,
            std::function<Clock::time_point()> now)
      : prefix_(std::move(prefix)),
        cert_dir_(std::move(cert_dir)),
        key_dir_(std::move(key_dir)),
        cert_file_(std::move(cert_file)),
        key_file_(std::move(key_file)),
        now_(now ? std::move(now) : [] { return Clock::now(); }) {}

  // Prefix "client" in "/pki" with suffix "-current.pem" gives "/pki/client-current.pem".
  std::string Path(const std::string& suffix) const { return cert_dir_ + "/" + prefix_ + suffix; }
  std::string CurrentPath() const { return Path("-current.pem"); }
  std::string UpdatedPath() const { return Path("-updated.pem"); }

  // UpdateSymlink removes the current link just before it renames the updated one into its place.
  // A stop between the two leaves the updated link alone on disk, and the rename here completes
  // the switch. When the current link still leads to a file nothing is touched; a leftover updated
  // link is then cleared by the next UpdateSymlink.
  base::Status Recover() {
    UNICORV_ASSIGN_OR_RETURN(bool current, Exists(CurrentPath()));
    if (current) return base::OkStatus();
    UNICORV_ASSIGN_OR_RETURN(Kind updated, Inspect(UpdatedPath()));
    if (updated == Kind::kLink) {
      std::error_code ec;
      fs::rename(UpdatedPath(), CurrentPath(), ec);
      if (ec) {
        return base::Internal(fmt::format("unable to rename {} to {}: {}", Quote(UpdatedPath()), Quote(CurrentPath()),
                                          ec.message()));
      }
    } else if (updated == Kind::kOther) {
      // UpdateSymlink puts a link at this path, so anything else came from elsewhere and is
      // neither moved nor overwritten.
      return base::FailedPrecondition(fmt::format("expected {} to be a symlink but it is a file.", Quote(UpdatedPath())));
    }
    return base::OkStatus();
  }

  // Tries the selected pair, then the given files, then the ones named by the prefix. The first
  // candidate that is present decides: if it cannot be read or parsed, its error is returned and
  // the later ones are not tried.
  base::Result<TLSCertificate> Current() override {
    UNICORV_ASSIGN_OR_RETURN(bool current, Exists(CurrentPath()));
    if (current) {
      base::LogInfo("Loading cert/key pair from {}.", Quote(CurrentPath()));
      return LoadFile(CurrentPath());
    }
    // Half a pair does not count. With the certificate there and the key missing, or either path
    // empty, the search moves on to the next candidate.
    auto both = [](const std::string& c, const std::string& k) -> base::Result<bool> {
      if (c.empty() || k.empty()) return false;
      UNICORV_ASSIGN_OR_RETURN(bool ce, Exists(c));
      UNICORV_ASSIGN_OR_RETURN(bool ke, Exists(k));
      return ce && ke;
    };
    for (auto [c, k] : {std::pair{cert_file_, key_file_},
                        std::pair{cert_dir_ + "/" + prefix_ + ".crt", key_dir_ + "/" + prefix_ + ".key"}}) {
      UNICORV_ASSIGN_OR_RETURN(bool found, both(c, k));
      if (!found) continue;
      base::LogInfo("Loading cert/key pair from ({}, {}).", Quote(c), Quote(k));
      UNICORV_ASSIGN_OR_RETURN(std::string cert, base::ReadFile(c));
      UNICORV_ASSIGN_OR_RETURN(std::string key, base::ReadFile(k));
      return ParsePair(cert, key);
    }
    // This kind of its own lets a caller tell "nothing stored yet" from a pair that exists but
    // cannot be loaded.
    return base::Status(kNoCertKey, fmt::format("no cert/key files read at {}, ({}, {}) or ({}, {})",
                                                Quote(CurrentPath()), Quote(cert_file_), Quote(key_file_),
                                                Quote(cert_dir_), Quote(key_dir_)));
  }

  // The link moves last, after the new file has been written and read back. A failure before that
  // leaves the previous selection as it was.
  base::Result<TLSCertificate> Update(const std::string& cert_pem, const std::string& key_pem) override {
    std::time_t t = Clock::to_time_t(now_());
    struct tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    // The fields are zero-padded and run from year to second, so names sort by time, and the stamp
    // has a fixed 19 characters (4 + 5 x 2 digits + 5 dashes). Prune relies on both.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &tm);
    std::error_code ec;
    // Directories made here, parents included, get 0755; those already
    // there keep their modes.
    const bool existed = fs::is_directory(cert_dir_, ec);
    if (auto st = base::MakeDirs(cert_dir_, 0755); !st.ok()) {
      return base::Internal(
          fmt::format("could not create directory {} to store certificates: {}", Quote(cert_dir_), st.message()));
    }
    // The mode given when a directory is made is cut by the umask (0755 under 077 becomes 0700);
    // chmod is not subject to it.
    if (!existed) ::chmod(cert_dir_.c_str(), 0755);
    std::string file = Path(std::string("-") + stamp + ".pem");
    // FirstBlock does not look at labels. A key passed as the certificate gets through here and is
    // refused when LoadFile hands the block to ParsePair.
    auto cert_block = FirstBlock(cert_pem);
    if (!cert_block) return base::InvalidArgument("invalid certificate data");
    auto key_block = FirstBlock(key_pem);
    if (!key_block) return base::InvalidArgument("invalid key data");
    // Written whole, then moved in, with the pair file's mode.
    if (auto st = base::WriteFileAtomic(file, *cert_block + *key_block, 0600); !st.ok()) {
      return base::Status(st.code(), fmt::format("could not open {}: {}", Quote(file), st.message()));
    }
    // Reading the file back proves that what is on disk parses and that key and certificate match,
    // before anything points to it.
    UNICORV_ASSIGN_OR_RETURN(TLSCertificate c, LoadFile(file));
    UNICORV_RETURN_IF_ERROR(UpdateSymlink(file));
    Prune(file);
    return c;
  }

 private:
  // Goes by position: the first block is taken as the certificate and the second as the key, the
  // order Update writes them in. A file with two certificates ahead of the key therefore does not
  // load.
  base::Result<TLSCertificate> LoadFile(const std::string& path) {
    auto data = base::ReadFile(path);
    if (!data.ok()) {
      return base::Internal(fmt::format("could not load cert/key pair from {}: {}", Quote(path), data.status().message()));
    }
    auto blocks = PEMBlocks(*data);
    if (blocks.empty()) {
      return base::InvalidArgument(fmt::format("could not decode the first block from {} from expected PEM format", Quote(path)));
    }
    if (blocks.size() < 2) {
      return base::InvalidArgument(fmt::format("could not decode the second block from {} from expected PEM format", Quote(path)));
    }
    auto pair = ParsePair(blocks[0].second, blocks[1].second);
    if (!pair.ok()) {
      return base::InvalidArgument(
          fmt::format("could not convert data from {} into cert/key pair: {}", Quote(path), pair.status().message()));
    }
    return pair;
  }

  // Both link paths are inspected before anything changes, so a plain file at either one stops the
  // switch with the old selection intact. The new link is then made under the updated name, the
  // old one removed and the new one renamed. Recover depends on this order: at any point either
  // the current link or the updated one is there to start from.
  base::Status UpdateSymlink(const std::string& file) {
    UNICORV_ASSIGN_OR_RETURN(Kind current, Inspect(CurrentPath()));
    if (current == Kind::kOther) {
      return base::FailedPrecondition(fmt::format("expected {} to be a symlink but it is a file.", Quote(CurrentPath())));
    }
    UNICORV_ASSIGN_OR_RETURN(Kind updated, Inspect(UpdatedPath()));
    std::error_code ec;
    // A leftover from an interrupted switch has to go first, as create_symlink fails on a name
    // that is taken.
    if (updated == Kind::kLink) {
      if (!fs::remove(UpdatedPath(), ec) || ec) {
        return base::Internal(fmt::format("unable to remove {}: {}", Quote(UpdatedPath()), ec.message()));
      }
    } else if (updated == Kind::kOther) {
      return base::FailedPrecondition(fmt::format("expected {} to be a symlink but it is a file.", Quote(UpdatedPath())));
    }
    // A symlink can be made to a missing target without complaint, so the target is checked here.
    UNICORV_ASSIGN_OR_RETURN(bool exists, Exists(file));
    if (!exists) {
      return base::NotFound(
          fmt::format("file {} does not exist so it can not be used as the currently selected cert/key", Quote(file)));
    }
    fs::create_symlink(file, UpdatedPath(), ec);
    if (ec) {
      return base::Internal(
          fmt::format("unable to create a symlink from {} to {}: {}", Quote(UpdatedPath()), Quote(file), ec.message()));
    }
    // On the first update there is no current link, and nothing to remove.
    if (current == Kind::kLink && (!fs::remove(CurrentPath(), ec) || ec)) {
      return base::Internal(fmt::format("unable to remove {}: {}", Quote(CurrentPath()), ec.message()));
    }
    fs::rename(UpdatedPath(), CurrentPath(), ec);
    if (ec) {
      return base::Internal(
          fmt::format("unable to rename {} to {}: {}", Quote(UpdatedPath()), Quote(CurrentPath()), ec.message()));
    }
    return base::OkStatus();
  }

  // Keeps the pair now selected and the newest one before it; older pair
  // files hold keys nobody uses.
  void Prune(const std::string& current) {
    std::vector<std::string> pairs;
    std::error_code ec;
    std::string head = prefix_ + "-";
    // increment(ec) reports a read error through ec instead of throwing; the loop stops on it and
    // the check after the loop sees it.
    for (fs::directory_iterator it(cert_dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // The 23 characters are the 19 of the stamp and the 4 of ".pem". The exact length keeps out
      // files of a longer prefix: for "agent", a file "agent-server-<stamp>.pem" begins with
      // "agent-" but is 7 characters too long.
      if (name.size() == head.size() + 23 && name.starts_with(head) && name.ends_with(".pem") &&
          name != prefix_ + "-current.pem" && name != prefix_ + "-updated.pem" && it->is_regular_file()) {
        pairs.push_back(it->path().string());
      }
    }
    // A listing cut short could hide the newest older pair, so the one kept
    // would be the wrong one: nothing is pruned until a whole listing.
    if (ec) return;
    std::sort(pairs.begin(), pairs.end());  // time stamps sort by time
    int kept_previous = 0;
    // Runs from newest to oldest. With files t1 < t2 < t3 and t3 selected, t3 is skipped, t2 is
    // kept as the previous pair and t1 is removed. A file stamped later than the selected one, as
    // after the clock was set back, is not counted as the previous pair.
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
      if (*it == current) continue;
      if (*it < current && kept_previous++ == 0) continue;
      fs::remove(*it, ec);
    }
  }

  // Fixed at construction. Which pair is selected is not cached: it is read from the links on each
  // call.
  const std::string prefix_, cert_dir_, key_dir_, cert_file_, key_file_;
  std::function<Clock::time_point()> now_;
};

}  // namespace

// A plain text scan that does not decode the base64, so a returned block may still fail to parse.
// Text between blocks is dropped.
std::vector<std::pair<std::string, std::string>> PEMBlocks(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (true) {
    size_t begin = text.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) break;
    // 11 is the length of "-----BEGIN ", so the label starts right after it and runs to the next
    // five dashes.
    size_t label_end = text.find("-----", begin + 11);
    if (label_end == std::string_view::npos) break;
    std::string label(text.substr(begin + 11, label_end - begin - 11));
    // The end marker must carry the same label; an END line of another type does not close the
    // block.
    std::string end_marker = "-----END " + label + "-----";
    size_t end = text.find(end_marker, label_end);
    // A block without its end stops the scan, and the whole blocks found before it are still
    // returned.
    if (end == std::string_view::npos) break;
    end += end_marker.size();
    // The added newline lets ParsePair join blocks and still have each BEGIN marker start a line.
    out.emplace_back(label, std::string(text.substr(begin, end - begin)) + "\n");
    pos = end;
  }
  return out;
}

base::Result<TLSCertificate> ParsePair(const std::string& cert_pem, const std::string& key_pem) {
  TLSCertificate c;
  for (const auto& [label, block] : PEMBlocks(cert_pem)) {
    // The chain is rebuilt from the CERTIFICATE blocks alone, so a key or free text in the same
    // input does not end up in cert_pem.
    if (label == "CERTIFICATE") c.cert_pem += block;
  }
  if (c.cert_pem.empty()) return base::InvalidArgument("no cert/key data found");
  UNICORV_ASSIGN_OR_RETURN(auto certs, client::util::cert::ParseCertsPEM(c.cert_pem));
  if (certs.empty()) return base::InvalidArgument("no cert/key data found");
  UNICORV_ASSIGN_OR_RETURN(auto key, client::util::cert::ParsePrivateKeyPEM(key_pem));
  // The first certificate is the leaf. A chain given with an issuer first fails here, as the key
  // does not belong to the issuer.
  UNICORV_RETURN_IF_ERROR(base::tls::CheckKeyMatches(certs[0].get(), key.get()));
  for (const auto& [label, block] : PEMBlocks(key_pem)) {
    // Matching part of the label accepts "RSA PRIVATE KEY" and "EC PRIVATE KEY" as well as
    // "PRIVATE KEY", and passes over an "EC PARAMETERS" block ahead of the key.
    if (label.find("PRIVATE KEY") != std::string::npos) {
      c.key_pem = block;
      break;
    }
  }
  // The get0 calls return pointers owned by the certificate, so the times are converted while
  // `certs` is alive.
  c.not_before = AsTime(X509_get0_notBefore(certs[0].get()));
  c.not_after = AsTime(X509_get0_notAfter(certs[0].get()));
  return c;
}

base::Result<std::unique_ptr<Store>> NewFileStore(std::string prefix, std::string cert_dir, std::string key_dir,
                                                  std::string cert_file, std::string key_file,
                                                  std::function<std::chrono::system_clock::time_point()> now) {
  auto s = std::make_unique<FileStore>(std::move(prefix), std::move(cert_dir), std::move(key_dir), std::move(cert_file),
                                       std::move(key_file), std::move(now));
  // A failed recovery yields no store at all, so no caller works on a half-switched directory.
  UNICORV_RETURN_IF_ERROR(s->Recover());
  return std::unique_ptr<Store>(std::move(s));
}

}  // namespace unicorv::pkg::corvlet::certificate
