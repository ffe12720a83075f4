// Opens a mutated database file and walks it: the consistency check must
// never fault on any file, and a file it passes must be safe to walk with
// cursors, to read statistics from and to write to.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "hoard/cistern/db.h"

namespace {

using unicorv::base::OkStatus;
using unicorv::base::Status;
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
  (void)b.Stats();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/cistern-fuzz-" + std::to_string(::getpid()) + ".db";
  // A fatal fault ends the process without the fuzzer saving the input; the
  // input stays behind in this file for such a case.
  static const std::string input = path + ".input";
  for (const std::string* p : {&path, &input}) {
    std::FILE* f = std::fopen(p->c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  if (size == 0) {
    std::remove(path.c_str());
    std::remove(input.c_str());
    return 0;  // an empty file would be initialised: nothing of the input to read
  }

  auto opened = DB::Open(path, 0600);
  if (opened.ok()) {
    DB& db = **opened;
    db.NoSync = true;
    bool clean = false;
    (void)db.View([&](Tx& tx) {
      clean = tx.Check().empty();
      if (clean) {
        Cursor top = tx.Cursor();
        for (Item it = top.First(); it; it = top.Next()) {
          if (Bucket* b = tx.Bucket(*it.key)) Walk(*b, 0);
        }
      }
      return OkStatus();
    });
    if (clean) {
      (void)db.Update([](Tx& tx) {
        auto b = tx.CreateBucketIfNotExists("fuzz");
        if (!b.ok()) return b.status();
        for (int i = 0; i < 50; ++i) (void)(*b)->Put("k" + std::to_string(i), std::string(static_cast<size_t>(i * 40), 'v'));
        return (*b)->Delete("k3");
      });
      (void)db.View([](Tx& tx) {
        if (!tx.Check().empty()) std::abort();  // our own commit must stay consistent
        return OkStatus();
      });
    }
    (void)db.Close();
  }
  std::remove(path.c_str());
  std::remove(input.c_str());
  return 0;
}
