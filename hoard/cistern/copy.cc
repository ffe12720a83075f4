// Whole-database services of a transaction: a consistent copy as a complete
// database file, the consistency check, and page information.
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "hoard/cistern/db.h"
#include "hoard/cistern/freelist.h"
#include "hoard/cistern/internal.h"
#include "hoard/cistern/node.h"
#include "hoard/pkg/fileutil/fs.h"

namespace unicorv::hoard::cistern {

namespace fileutil = pkg::fileutil;

namespace {

// One mebibyte, 1048576 bytes: with 4096-byte pages a full chunk holds 256 pages.
constexpr size_t kCopyChunk = 1 << 20;
// Deepest nesting of buckets in buckets a file may hold.
constexpr int kMaxBucketNesting = 64;

base::Status CheckError(std::string m) { return base::Status(base::Code::kDataLoss, std::move(m)); }

}  // namespace

// Meta pages are built in memory and handed to w first; the remaining pages are then streamed from
// the database file. The result is the number of bytes passed to w.
base::Result<int64_t> Tx::WriteTo(const Writer& w) {
  if (db_ == nullptr) return TxClosedError();
  int flags = WriteFlag != 0 ? WriteFlag : fileutil::kReadOnly;
  auto opened = db_->fs_->Open(db_->path_, flags, 0);
  if (!opened.ok()) return opened.status();
  std::unique_ptr<fileutil::File> f = std::move(opened).value();

  size_t ps = static_cast<size_t>(db_->page_size_);
  std::vector<char> buf(ps, 0);
  int64_t written = 0;
  // Every exit after the open goes through here, so the file is closed on failure too. An error
  // from the copy takes precedence over one from Close.
  auto finish = [&](base::Status s) -> base::Result<int64_t> {
    base::Status c = f->Close();
    if (!s.ok()) return s;
    if (!c.ok()) return c;
    return written;
  };

  // A local copy, because the transaction id and checksum change below and the transaction's own
  // meta must keep its values.
  Meta m = meta_;
  SetPageFlags(buf.data(), kMetaPageFlag);
  SetPageId(buf.data(), 0);
  m.checksum = m.Sum64();
  m.Encode(buf.data() + kPageHeaderSize);
  base::Status s = w(std::string_view(buf.data(), ps));
  if (!s.ok()) return finish(s.WithContext("meta 0 copy"));
  written += static_cast<int64_t>(ps);

  SetPageId(buf.data(), 1);
  // The second meta gets an id one lower, so the two pages do not tie. The checksum has to be
  // computed after this change, or the page would carry the sum of meta 0.
  m.txid -= 1;
  m.checksum = m.Sum64();
  m.Encode(buf.data() + kPageHeaderSize);
  s = w(std::string_view(buf.data(), ps));
  if (!s.ok()) return finish(s.WithContext("meta 1 copy"));
  written += static_cast<int64_t>(ps);

  // Pages 0 and 1 are already written, so the file is read from page 2 up to the high-water mark.
  // With 4096-byte pages and a mark of 5, that is 3 pages: 12288 bytes from offset 8192.
  uint64_t remaining = (meta_.pgid - 2) * ps;
  int64_t off = static_cast<int64_t>(2 * ps);
  std::vector<char> chunk(std::min<uint64_t>(remaining, kCopyChunk));
  while (remaining > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, chunk.size()));
    auto n = f->ReadAt(chunk.data(), want, off);
    if (!n.ok()) return finish(n.status());
    // A read of zero bytes makes no progress, so without this exit the loop would not end.
    if (*n == 0) return finish(base::DataLoss("copy: database file ends before its high-water mark"));
    // A read may return less than asked for. Only the bytes received are passed on, and the offset
    // and remainder move by that same count.
    s = w(std::string_view(chunk.data(), *n));
    if (!s.ok()) return finish(s);
    written += static_cast<int64_t>(*n);
    off += static_cast<int64_t>(*n);
    remaining -= *n;
  }
  return finish(base::OkStatus());
}

base::Status Tx::Copy(const Writer& w) { return WriteTo(w).status(); }

// An existing file at path is truncated by the open, before the first byte of the copy arrives.
base::Status Tx::CopyFile(const std::string& path, uint32_t mode) {
  if (db_ == nullptr) return TxClosedError();
  auto opened = db_->fs_->Open(path, fileutil::kReadWrite | fileutil::kCreate | fileutil::kTruncate,
                               static_cast<mode_t>(mode));
  if (!opened.ok()) return opened.status();
  std::unique_ptr<fileutil::File> f = std::move(opened).value();
  base::Status s = Copy([&](std::string_view b) { return f->Write(b.data(), b.size()); });
  base::Status c = f->Close();
  if (!s.ok()) return s;
  return c;
}

bool Tx::SafePage(pgid_t id, const char** out) const {
  if (id >= meta_.pgid) return false;
  *out = page(id);
  // The whole run has to fit below the mark. With a mark of 10 and id 7, an overflow of 2 passes
  // (2 < 3, last page 9) and 3 is refused. The test above keeps the subtraction from wrapping.
  return PageOverflow(*out) < meta_.pgid - id;
}

namespace {

// Checks that a branch or leaf page image of `avail` bytes keeps its elements,
// keys and values inside itself; returns a message or "".
std::string ElementProblem(const char* p, size_t avail, bool leaf) {
  size_t count = PageCount(p);
  // This comes before any element is read, since the count is taken from the image itself.
  if (kPageHeaderSize + kElementSize * count > avail) return "elements out of bounds";
  // A descent reads a child from a branch without checking for zero elements. An empty leaf is
  // allowed; cursors step over it.
  if (!leaf && count == 0) return "empty branch";
  for (size_t i = 0; i < count; ++i) {
    const char* e = Element(p, i);
    size_t start = static_cast<size_t>(e - p);
    uint64_t pos = leaf ? LeafPos(e) : BranchPos(e);
    uint64_t k = leaf ? LeafKSize(e) : BranchKSize(e);
    uint64_t v = leaf ? LeafVSize(e) : 0;
    if (k == 0) return fmt::format("element {}: empty key", i);
    // Positions are relative to the element, not the page. An element at offset 32 with position
    // 100, a 5-byte key and a 20-byte value ends at 157, which must not exceed avail.
    if (start + pos + k + v > avail) return fmt::format("element {}: out of bounds", i);
  }
  // Lookups are binary searches: keys out of order would hide entries.
  for (size_t i = 1; i < count; ++i) {
    const char* a = Element(p, i - 1);
    const char* b = Element(p, i);
    std::string_view ka = leaf ? LeafKey(a) : BranchKey(a);
    std::string_view kb = leaf ? LeafKey(b) : BranchKey(b);
    // Equal neighbours are refused as well, so keys are strictly increasing. Reading both keys is
    // possible here because the first loop has bounded every element.
    if (CompareKeys(ka, kb) >= 0) return fmt::format("element {}: key out of order", i);
  }
  return "";
}

}  // namespace

std::vector<base::Status> Tx::Check() { return verify(true); }

// Collects problems instead of stopping at the first. Free pages are marked from the free list,
// used pages from the trees, and the two sets are then compared; leaks selects whether pages in
// neither set are reported.
std::vector<base::Status> Tx::verify(bool leaks) {
  std::vector<base::Status> errs;
  if (db_ == nullptr) {
    errs.push_back(TxClosedError());
    return errs;
  }
  pgid_t hwm = meta_.pgid;
  // Both are indexed by page id and have hwm entries, so an id must be compared with the mark
  // before it is used here.
  std::vector<bool> freed(hwm, false), reachable(hwm, false);
  for (pgid_t id : db_->freelist_->all()) {
    if (id < hwm) {
      if (freed[id]) errs.push_back(CheckError(fmt::format("page {}: already freed", id)));
      freed[id] = true;
    } else {
      errs.push_back(CheckError(fmt::format("page {}: out of bounds: {}", id, hwm)));
    }
  }
  // The two meta pages belong to no tree. Marking them also means that a tree pointing at one is
  // reported as a multiple reference.
  reachable[0] = reachable[1] = true;
  const char* fl;
  if (SafePage(meta_.freelist, &fl) && PageId(fl) == meta_.freelist) {
    for (pgid_t i = 0; i <= PageOverflow(fl); ++i) {
      // The commit frees the run it replaces: a listed page would be freed twice.
      if (freed[meta_.freelist + i]) {
        errs.push_back(CheckError(fmt::format("page {}: free-list page listed as free", meta_.freelist + i)));
      }
      reachable[meta_.freelist + i] = true;
    }
  } else {
    errs.push_back(CheckError(fmt::format("page {}: invalid free-list page", meta_.freelist)));
  }
  checkBucket(*root_, reachable, freed, errs, 0);
  if (leaks) {
    for (pgid_t i = 0; i < hwm; ++i) {
      // With a mark of 6, metas at 0 and 1, the free list at 2, a root leaf at 3 and page 4 free,
      // page 5 is reported. Pages below a subtree that checkBucket refused to enter can appear
      // here too, so one bad page may bring several messages.
      if (!reachable[i] && !freed[i]) errs.push_back(CheckError(fmt::format("page {}: unreachable unfreed", i)));
    }
  }
  return errs;
}

// Two lambdas call each other: walk follows page ids down one tree, and nested looks through a
// leaf for buckets and either walks their trees or examines their inline images.
void Tx::checkBucket(cistern::Bucket& b, std::vector<bool>& reachable, const std::vector<bool>& freed,
                     std::vector<base::Status>& errs, int) {
  size_t ps = static_cast<size_t>(db_->page_size_);
  // The nested buckets of a leaf image held by page `owner`; `nest` counts
  // the buckets around it, so a crafted chain of them cannot exhaust the stack.
  std::function<void(const char*, pgid_t, int)> nested;
  std::function<void(pgid_t, int, int)> walk = [&](pgid_t id, int level, int nest) {
    const char* p;
    // The same limit as the cursor's stack, so a tree that passes is not too deep for a cursor.
    if (level >= Cursor::kMaxDepth) {
      errs.push_back(CheckError(fmt::format("page {}: tree too deep", id)));
      return;
    }
    if (!SafePage(id, &p)) {
      // The whole run must lie below the high-water mark, not just its first page.
      errs.push_back(CheckError(fmt::format("page {}: out of bounds: {}", id, meta_.pgid)));
      return;
    }
    bool seen = false;
    for (pgid_t i = id; i <= id + PageOverflow(p); ++i) {
      if (reachable[i]) {
        errs.push_back(CheckError(fmt::format("page {}: multiple references", i)));
        seen = true;
      }
      reachable[i] = true;
    }
    if (seen) return;  // already walked (or a cycle): do not descend again
    if (PageId(p) != id) {
      // Nodes take their page id from the header: a wrong one would make a
      // writer free or reuse some other page.
      errs.push_back(CheckError(fmt::format("page {}: invalid id: {}", id, PageId(p))));
      return;
    }
    bool isFreed = false;
    for (pgid_t i = id; i <= id + PageOverflow(p); ++i) isFreed = isFreed || freed[i];
    // A freed page in use is still walked: what hangs below it is in use too,
    // not unreachable.
    if (isFreed) errs.push_back(CheckError(fmt::format("page {}: reachable freed", id)));
    uint16_t flags = PageFlags(p);
    if ((flags & (kBranchPageFlag | kLeafPageFlag)) == 0) {
      if (!isFreed) errs.push_back(CheckError(fmt::format("page {}: invalid type: {}", id, PageTypeName(flags))));
      return;
    }
    bool leaf = (flags & kLeafPageFlag) != 0;  // as the cursor and node read it
    // Elements may use the overflow pages too: an overflow of 2 with 4096-byte pages gives 12288
    // bytes.
    size_t avail = (static_cast<size_t>(PageOverflow(p)) + 1) * ps;
    std::string problem = ElementProblem(p, avail, leaf);
    if (!problem.empty()) {
      errs.push_back(CheckError(fmt::format("page {}: {}", id, problem)));
      // Child ids and values are not read from an image whose bounds failed.
      return;
    }
    if (leaf) {
      nested(p, id, nest);
    } else {
      for (size_t i = 0; i < PageCount(p); ++i) walk(BranchPgid(Element(p, i)), level + 1, nest);
    }
  };
  nested = [&](const char* p, pgid_t owner, int nest) {
    for (size_t i = 0; i < PageCount(p); ++i) {
      const char* e = Element(p, i);
      if ((LeafFlags(e) & kSubBucketFlag) == 0) continue;
      std::string_view v = LeafValue(e);
      if (nest + 1 >= kMaxBucketNesting) {
        errs.push_back(CheckError(fmt::format("page {}: buckets nested deeper than {}", owner, kMaxBucketNesting)));
        // The other buckets in this leaf lie at the same depth, so one message covers them.
        return;
      }
      if (v.size() < kBucketHeaderSize) {
        errs.push_back(CheckError(fmt::format("page {}: element {}: bucket value too short: {} bytes", owner, i, v.size())));
        continue;
      }
      BucketHeader h = BucketHeader::Read(v.data());
      if (h.root != 0) {
        // A nested bucket has its own tree, so the level restarts at 0 while the nesting count
        // grows.
        walk(h.root, 0, nest + 1);
        continue;
      }
      const char* img = v.data() + kBucketHeaderSize;
      size_t isz = v.size() - kBucketHeaderSize;
      std::string problem;
      // The size is tested first because reading the flags needs a complete page header.
      if (isz < kPageHeaderSize || (PageFlags(img) & kLeafPageFlag) == 0) {
        problem = "not a leaf";
      } else if (PageId(img) != 0) {
        problem = fmt::format("invalid id: {}", PageId(img));
      } else {
        problem = ElementProblem(img, isz, true);
      }
      if (!problem.empty()) {
        errs.push_back(CheckError(fmt::format("page {}: element {}: inline bucket: {}", owner, i, problem)));
        continue;
      }
      // The image has no page of its own, so owner stays the page that stores it and messages name
      // that one.
      nested(img, owner, nest + 1);
    }
  };
  if (b.header_.root == 0) return;  // inline buckets have no pages
  walk(b.header_.root, 0, 0);
}

base::Result<std::optional<PageInfo>> Tx::Page(pgid_t id) {
  if (db_ == nullptr) return TxClosedError();
  if (id >= meta_.pgid) return std::optional<PageInfo>();
  const char* p = db_->pageAt(id);
  PageInfo info;
  info.ID = static_cast<int64_t>(id);
  info.Count = PageCount(p);
  info.OverflowCount = PageOverflow(p);
  // The free list decides before the header does, since a freed page may still hold the flags of
  // its earlier use.
  info.Type = db_->freelist_->freed(id) ? "free" : PageTypeName(PageFlags(p));
  return std::optional<PageInfo>(info);
}

}  // namespace unicorv::hoard::cistern
