/*
 * Shapes traffic by running tc and parsing its text listings. The shaper remembers no classes or
 * filters: every operation that depends on them lists them again first. Limiting picks a free
 * class number from a listing, adds the class, then adds a filter that points at it; removal finds
 * the filter by its hex match and undoes the two in reverse order. The conversion functions bridge
 * the dotted CIDRs given to tc and the hex form it prints. ReconcileInterface has to put the "1:"
 * root in place before limits can be added, since classes and filters name it as parent.
 */
#include "pkg/util/bandwidth/shaper.h"

#include <fmt/format.h>

#include <set>

#include "base/log.h"
#include "base/strings/text.h"
#include "machinery/util/net/ip.h"

namespace unicorv::pkg::util::bandwidth {
namespace {

namespace net = ::unicorv::machinery::util::net;
using base::strings::TrimSpace;
using machinery::api::resource::MustParse;

// Split at every single space: two in a row give an empty field.
std::vector<std::string> SplitSpaces(const std::string& s) {
  // Even an empty string gives one empty field, so f[0] exists for every caller; higher indexes
  // need a size check first.
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t sp = s.find(' ', i);
    out.push_back(s.substr(i, sp == std::string::npos ? std::string::npos : sp - i));
    if (sp == std::string::npos) return out;
    i = sp + 1;
  }
}

// A listing's non-empty lines, trimmed; `raw` keeps each as tc printed it,
// for the error texts.
struct Line {
  std::string raw, text;
};

std::vector<Line> Lines(const std::string& out) {
  std::vector<Line> lines;
  size_t i = 0;
  // When the output ends in a newline, i reaches out.size() and substr yields an empty piece,
  // which the text check drops. i cannot go past size(), where substr would throw.
  while (i <= out.size()) {
    size_t nl = out.find('\n', i);
    std::string raw = out.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
    std::string text(TrimSpace(raw));
    if (!text.empty()) lines.push_back({std::move(raw), std::move(text)});
    if (nl == std::string::npos) break;
    i = nl + 1;
  }
  return lines;
}

std::string Fields(const std::vector<std::string>& f) { return fmt::format("[{}]", fmt::join(f, " ")); }

// The word after `key` in `fields`, empty when there is none.
std::string After(const std::vector<std::string>& fields, std::string_view key) {
  // The bound keeps i + 1 in range, so a key standing last counts as having no value. The first
  // occurrence wins.
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    if (fields[i] == key) return fields[i + 1];
  }
  return "";
}

const Quantity& MinRate() {
  static const Quantity q = MustParse("1k");
  return q;
}
const Quantity& MaxRate() {
  static const Quantity q = MustParse("1P");
  return q;
}

// Both ends are accepted: the suffixes are decimal, so 1000 passes and 999 does not.
base::Status ValidateBandwidthIsReasonable(const Quantity& q) {
  if (q.Cmp(MinRate()) < 0) return base::InvalidArgument("resource is unreasonably small (< 1kbit)");
  if (q.Cmp(MaxRate()) > 0) return base::InvalidArgument("resoruce is unreasonably large (> 1Pbit)");
  return base::OkStatus();
}

class TCShaper final : public BandwidthShaper {
 public:
  TCShaper(std::string iface, std::shared_ptr<exec::Interface> e, std::string tc)
      : iface_(std::move(iface)), e_(e ? std::move(e) : std::shared_ptr<exec::Interface>(exec::New())),
        tc_(std::move(tc)) {}

  base::Result<std::vector<std::string>> GetCIDRs() override {
    UNICORV_ASSIGN_OR_RETURN(std::string out, List({"filter", "show", "dev", iface_}));
    std::vector<std::string> cidrs;
    for (const auto& [raw, line] : Lines(out)) {
      // Filter header lines carry no match. A match line such as "match 0af40105/ffffffff at 16"
      // splits into exactly four fields, with the hex CIDR second.
      if (line.find("match") == std::string::npos) continue;
      auto f = SplitSpaces(line);
      if (f.size() != 4) return base::UnknownError(fmt::format("unexpected output: {}", Fields(f)));
      UNICORV_ASSIGN_OR_RETURN(std::string cidr, AsciiCIDR(f[1]));
      cidrs.push_back(std::move(cidr));
    }
    return cidrs;
  }

  base::Status Limit(const std::string& cidr, const std::optional<Quantity>& upload,
                     const std::optional<Quantity>& download) override {
    // Each AddFilter lists the classes anew, so the second sees the class made by the first: on an
    // empty root the download gets 1:1 and the upload 1:2.
    if (download) UNICORV_RETURN_IF_ERROR(AddFilter(cidr, "dst", *download));
    if (upload) UNICORV_RETURN_IF_ERROR(AddFilter(cidr, "src", *upload));
    return base::OkStatus();
  }

  base::Status ReconcileCIDR(const std::string& cidr, const std::optional<Quantity>& upload,
                             const std::optional<Quantity>& download) override {
    // Only the presence of a filter counts; neither its rate nor its direction is compared. New
    // rates for a known CIDR take effect only after its filters have been removed with Reset.
    UNICORV_ASSIGN_OR_RETURN(auto found, FindCIDRClass(cidr));
    if (found) return base::OkStatus();
    return Limit(cidr, upload, download);
  }

  base::Status ReconcileInterface() override {
    UNICORV_ASSIGN_OR_RETURN(auto present, InterfaceExists());
    if (!present) {
      UNICORV_V(4)("Didn't find bandwidth interface, creating");
      return InitializeInterface();
    }
    auto f = SplitSpaces(*present);
    // The field count is checked before indexing. A full htb listing has more than 12 fields; a
    // root that is htb "1:" but lists fewer is replaced like a foreign one.
    if (f.size() >= 12 && f[1] == "htb" && f[2] == "1:") return base::OkStatus();
    if (f.size() < 3) {
      return base::UnknownError(fmt::format("unexpected output from tc: {} ({})", *present, Fields(f)));
    }
    // An interface has one root discipline, so the old one goes first, named by the handle just
    // listed, for example "8001:". Deleting it also drops the classes and filters beneath it.
    UNICORV_RETURN_IF_ERROR(DeleteInterface(f[2]));
    return InitializeInterface();
  }

  base::Status Reset(const std::string& cidr) override {
    UNICORV_ASSIGN_OR_RETURN(auto found, FindCIDRClass(cidr));
    if (!found) return base::NotFound(fmt::format("Failed to find cidr: {} on interface: {}", cidr, iface_));
    // The filter goes before the class because htb refuses to delete a class that a filter still
    // refers to. If this command fails, the class is left alone. One call removes one filter, so a
    // CIDR limited both ways takes two.
    UNICORV_RETURN_IF_ERROR(ExecAndLog({"filter", "del", "dev", iface_, "parent", "1:", "proto", "ip", "prio", "1",
                                        "handle", found->handle, "u32"}));
    return ExecAndLog({"class", "del", "dev", iface_, "parent", "1:", "classid", found->class_id});
  }

 private:
  // Both are kept as tc printed them, such as "1:1" and "800::800", and handed back to tc
  // unchanged.
  struct Found {
    std::string class_id, handle;
  };

  base::Result<std::string> List(std::vector<std::string> args) {
    auto out = e_->Command(tc_, std::move(args))->CombinedOutput();
    if (!out.err.ok()) return out.err.status;
    return out.bytes;
  }

  base::Status ExecAndLog(std::vector<std::string> args) {
    // Logged before the call because args is moved into it.
    UNICORV_V(6)("Running: {} {}", tc_, fmt::join(args, " "));
    auto out = e_->Command(tc_, std::move(args))->CombinedOutput();
    UNICORV_V(6)("Output from tc: {}", out.bytes);
    return out.err.status;
  }

  // The root discipline's listing, or none when the interface has no
  // discipline of its own (an empty listing or "noqueue").
  base::Result<std::optional<std::string>> InterfaceExists() {
    UNICORV_ASSIGN_OR_RETURN(std::string out, List({"qdisc", "show", "dev", iface_}));
    std::string data(TrimSpace(out));
    std::vector<std::string> words;
    // Unlike SplitSpaces, this skips runs of blanks and also splits at tabs and newlines, so
    // words[1] is the kind of the first discipline listed.
    for (size_t i = 0; i < data.size();) {
      size_t j = data.find_first_of(" \t\n", i);
      if (j != i) words.push_back(data.substr(i, j == std::string::npos ? std::string::npos : j - i));
      if (j == std::string::npos) break;
      i = j + 1;
    }
    if (data.empty() || (words.size() > 1 && words[1] == "noqueue")) return std::optional<std::string>();
    return std::optional<std::string>(std::move(data));
  }

  base::Status DeleteInterface(const std::string& handle) {
    return ExecAndLog({"qdisc", "delete", "dev", iface_, "root", "handle", handle});
  }

  base::Status InitializeInterface() {
    // The handle must stay "1:": ReconcileInterface tests for it, and the class and filter
    // commands use it as parent. Packets that no filter matches go to the default class; while no
    // such class exists, htb sends them unshaped.
    return ExecAndLog({"qdisc", "add", "dev", iface_, "root", "handle", "1:", "htb", "default", "30"});
  }

  base::Result<int> NextClassID() {
    UNICORV_ASSIGN_OR_RETURN(std::string out, List({"class", "show", "dev", iface_}));
    std::set<std::string> used;
    for (const auto& [raw, line] : Lines(out)) {
      auto f = SplitSpaces(line);
      // "class htb 1:N ...": the id is the third word whatever follows it
      // (tc releases differ in what they print after the rate).
      if (f.size() < 3 || f[0] != "class") {
        return base::UnknownError(fmt::format("unexpected output from tc: {} ({})", raw, Fields(f)));
      }
      used.insert(f[2]);
    }
    // The lowest free number is taken, so gaps are reused: with 1:1 and 1:3 listed the answer is
    // 2. Ids are compared as text. tc reads them as hexadecimal, but the decimal digits written
    // here come back as the same digits, so the comparison holds.
    for (int n = 1; n < 10000; ++n) {
      if (!used.contains(fmt::format("1:{}", n))) return n;
    }
    return base::ResourceExhausted("exhausted class space, please try again");
  }

  // A new class at `rate` under the root; its number.
  base::Result<int> MakeNewClass(const std::string& rate) {
    UNICORV_ASSIGN_OR_RETURN(int n, NextClassID());
    UNICORV_RETURN_IF_ERROR(
        ExecAndLog({"class", "add", "dev", iface_, "parent", "1:", "classid", fmt::format("1:{}", n), "htb", "rate", rate}));
    return n;
  }

  base::Status AddFilter(const std::string& cidr, const char* direction, const Quantity& rate) {
    // The class comes first because the filter's flowid needs its number. When the class cannot be
    // made, no filter is added.
    UNICORV_ASSIGN_OR_RETURN(int n, MakeNewClass(MakeKBitString(rate)));
    return ExecAndLog({"filter", "add", "dev", iface_, "protocol", "ip", "parent", "1:0", "prio", "1", "u32", "match",
                       "ip", direction, cidr, "flowid", fmt::format("1:{}", n)});
  }

  base::Result<std::optional<Found>> FindCIDRClass(const std::string& cidr) {
    UNICORV_ASSIGN_OR_RETURN(std::string out, List({"filter", "show", "dev", iface_}));
    UNICORV_ASSIGN_OR_RETURN(std::string hex, HexCIDR(cidr));
    const std::string spec = "match " + hex;
    std::string filter;
    for (const auto& [raw, line] : Lines(out)) {
      // tc prints a filter's header before its match line, so the last header seen is the owner of
      // the match. A match with no header before it leaves this empty and ends in the error below.
      if (line.starts_with("filter")) {
        filter = line;
        continue;
      }
      if (line.find(spec) == std::string::npos) continue;
      // The handle follows "fh" and the class "flowid" ("*flowid" for a
      // terminal one); tc releases differ in the words around them
      // ("chain 0", "not_in_hw").
      auto f = SplitSpaces(filter);
      std::string class_id = After(f, "flowid");
      if (class_id.empty()) class_id = After(f, "*flowid");
      Found found{class_id, After(f, "fh")};
      if (found.class_id.empty() || found.handle.empty()) {
        return base::UnknownError(
            fmt::format("unexpected output from tc: {} {} ({})", filter, f.size(), Fields(f)));
      }
      return std::optional<Found>(found);
    }
    return std::optional<Found>();
  }

  const std::string iface_;
  std::shared_ptr<exec::Interface> e_;
  const std::string tc_;
};

}  // namespace

std::unique_ptr<BandwidthShaper> NewTCShaper(std::string iface, std::shared_ptr<exec::Interface> e, std::string tc) {
  return std::make_unique<TCShaper>(std::move(iface), std::move(e), std::move(tc));
}

base::Result<PodBandwidth> ExtractPodBandwidthResources(const std::map<std::string, std::string>* annotations) {
  PodBandwidth out;
  // No annotations at all means no limits, not an error.
  if (!annotations) return out;
  // The slots point into out. An error in either annotation returns at once, so a valid ingress
  // limit is not reported beside a bad egress one.
  for (auto [key, slot] : {std::pair{kIngressAnnotation, &out.ingress}, std::pair{kEgressAnnotation, &out.egress}}) {
    auto it = annotations->find(key);
    if (it == annotations->end()) continue;
    UNICORV_ASSIGN_OR_RETURN(Quantity q, machinery::api::resource::ParseQuantity(it->second));
    UNICORV_RETURN_IF_ERROR(ValidateBandwidthIsReasonable(q));
    *slot = q;
  }
  return out;
}

// Integer division drops the remainder: 1500 gives "1kbit", and a value below 1000 would give
// "0kbit". The lower bound on annotations keeps their rates at 1kbit or more.
std::string MakeKBitString(const Quantity& q) { return fmt::format("{}kbit", q.Value() / 1000); }

base::Result<std::string> HexCIDR(std::string_view cidr) {
  UNICORV_ASSIGN_OR_RETURN(auto c, net::ParseCIDR(cidr));
  std::string addr, mask;
  const int bits = c.net.ipv4 ? 32 : 128;
  if (c.net.ipv4) {
    for (unsigned char b : net::To4(c.net.ip)->to_bytes()) addr += fmt::format("{:02x}", b);
  } else {
    for (unsigned char b : c.net.ip.to_v6().to_bytes()) addr += fmt::format("{:02x}", b);
  }
  for (int i = 0; i < bits / 8; ++i) {
    // The ones that fall in byte i, clamped since the prefix may end before or after it. A prefix
    // of 23 gives 8, 8, 7, 0, hence ff ff fe 00; the final & 0xff cuts off the bits shifted above
    // the byte.
    int ones = std::clamp(c.net.prefix - i * 8, 0, 8);
    mask += fmt::format("{:02x}", ones == 0 ? 0 : (0xff << (8 - ones)) & 0xff);
  }
  return addr + "/" + mask;
}

base::Result<std::string> AsciiCIDR(std::string_view hex) {
  size_t slash = hex.find('/');
  // Exactly one slash is required.
  if (slash == std::string_view::npos || hex.find('/', slash + 1) != std::string_view::npos) {
    return base::InvalidArgument(fmt::format("unexpected CIDR format: {}", hex));
  }
  auto decode = [](std::string_view h) -> base::Result<std::vector<uint8_t>> {
    if (h.size() % 2) return base::InvalidArgument("encoding/hex: odd length hex string");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < h.size(); i += 2) {
      unsigned v = 0;
      for (char c : h.substr(i, 2)) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return base::InvalidArgument(fmt::format("encoding/hex: invalid byte: U+{:04X}", c));
        v = v * 16 + static_cast<unsigned>(d);
      }
      out.push_back(static_cast<uint8_t>(v));
    }
    return out;
  };
  UNICORV_ASSIGN_OR_RETURN(auto ip, decode(hex.substr(0, slash)));
  UNICORV_ASSIGN_OR_RETURN(auto mask, decode(hex.substr(slash + 1)));
  std::string text;
  // The number of address bytes decides the family. The check for 16 also guards the copy into the
  // fixed-size array.
  if (ip.size() == 4) {
    text = fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
  } else if (ip.size() == 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(ip.begin(), ip.end(), b.begin());
    text = boost::asio::ip::address_v6(b).to_string();
  } else {
    return base::InvalidArgument(fmt::format("unexpected CIDR format: {}", hex));
  }
  // The prefix of a canonical mask (leading ones); any other mask is 0.
  int ones = 0;
  // zero records that a clear bit has been seen; a set bit after it breaks the mask. fffffe00 has
  // 23 ones and then only zeros, giving /23, while ff00ff00 gives /0.
  bool zero = false, canonical = true;
  for (uint8_t b : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      bool set = (b >> bit) & 1;
      if (set && zero) canonical = false;
      if (set) ++ones; else zero = true;
    }
  }
  return fmt::format("{}/{}", text, canonical ? ones : 0);
}

}  // namespace unicorv::pkg::util::bandwidth
