// Opens a database file as the store does at start and reads all of it with
// no check of its own first: whatever Open accepts must be safe to walk with
// cursors, to read statistics and page information from, to write to, and
// must open again after that write; whatever it refuses is refused with a
// message, never a fault.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "hoard/cistern/db.h"

namespace {

using unicorv::base::OkStatus;
using namespace unicorv::hoard::cistern;

void Walk(Bucket& b, int depth) {
  Cursor c = b.Cursor();
  int n = 0;
  for (Item it = c.First(); it && n < 100000; it = c.Next(), ++n) {
    if (!it.value) {
      if (Bucket* child = b.Child(*it.key); child != nullptr && depth < 16) Walk(*child, depth + 1);
    } else {
      (void)b.Get(*it.key);
    }
  }
  n = 0;
  for (Item it = c.Last(); it && n < 100000; it = c.Prev(), ++n) (void)c.Seek(*it.key);
  (void)c.Seek("k");
  (void)b.Stats();
}

// Problems other than lost pages, which an accepted file may have.
bool Unsound(Tx& tx) {
  for (const auto& e : tx.Check()) {
    if (e.message().find("unreachable unfreed") == std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/cistern-open-fuzz-" + std::to_string(::getpid()) + ".db";
  if (size == 0) return 0;  // an empty file would be initialised: nothing of the input to read
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  auto opened = DB::Open(path, 0600);
  if (!opened.ok()) {
    // A refusal names the file.
    if (opened.status().message().empty()) std::abort();
    std::remove(path.c_str());
    return 0;
  }
  {
    DB& db = **opened;
    db.NoSync = true;
    (void)db.View([&](Tx& tx) {
      if (Unsound(tx)) std::abort();  // Open let a damaged file through
      Cursor top = tx.Cursor();
      for (Item it = top.First(); it; it = top.Next()) {
        if (Bucket* b = tx.Bucket(*it.key)) Walk(*b, 0);
      }
      for (pgid_t id = 0; id < static_cast<pgid_t>(tx.Size() / db.Info().PageSize) && id < 4096; ++id) {
        (void)tx.Page(id);
      }
      return OkStatus();
    });
    (void)db.Update([](Tx& tx) {
      auto b = tx.CreateBucketIfNotExists("fuzz");
      if (!b.ok()) return b.status();
      for (int i = 0; i < 50; ++i) (void)(*b)->Put("k" + std::to_string(i), std::string(static_cast<size_t>(i * 40), 'v'));
      return (*b)->Delete("k3");
    });
    (void)db.View([](Tx& tx) {
      if (Unsound(tx)) std::abort();  // our own commit must stay sound
      return OkStatus();
    });
    (void)db.Close();
  }
  opened = DB::Open(path, 0600);
  if (!opened.ok()) std::abort();  // a file we wrote must open again
  (void)(*opened)->Close();
  std::remove(path.c_str());
  return 0;
}
