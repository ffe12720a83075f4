// Live heap by call stack, for a bench: preloaded into the process
// (LD_PRELOAD), it records nothing until the file $LIVE_HEAP_DIR/on.<pid>
// appears; from then on each allocation is kept with its call stack until
// it is freed. When $LIVE_HEAP_DIR/dump.<pid> appears, the allocations
// made since "on" and still live are written to $LIVE_HEAP_DIR/live.<pid>
// by stack (bytes as malloc_usable_size plus the chunk header, count,
// return addresses), with the process's maps after them, and the dump
// file is removed. live_heap.py turns the addresses into names.
//
//   cc -O2 -shared -fPIC -o live_heap.so live_heap.c -lpthread
#define _GNU_SOURCE
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void __libc_free(void*);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

enum { kFrames = 20, kSlots = 1 << 23, kStacks = 1 << 18 };

struct Live {
  uintptr_t ptr;  // 0: empty
  uint32_t size;
  uint32_t stack;
};
struct Stack {
  uint64_t hash;  // 0: empty
  int depth;
  void* pc[kFrames];
};

static volatile int on;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static struct Live* live;
static struct Stack* stacks;
static unsigned long live_count, dropped;
static __thread int busy __attribute__((tls_model("initial-exec")));
static char dir[512];

static uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

static uint32_t stack_id(void** pc, int depth) {
  uint64_t h = 1469598103934665603ULL;
  for (int i = 0; i < depth; i++) h = mix(h ^ (uint64_t)pc[i]);
  if (h == 0) h = 1;
  for (uint32_t i = h & (kStacks - 1);; i = (i + 1) & (kStacks - 1)) {
    if (stacks[i].hash == h) return i;
    if (stacks[i].hash == 0) {
      stacks[i].hash = h;
      stacks[i].depth = depth;
      memcpy(stacks[i].pc, pc, sizeof(void*) * depth);
      return i;
    }
  }
}

static void add(void* p) {
  if (!on || !p || busy) return;
  busy = 1;
  void* pc[kFrames + 2];
  int depth = backtrace(pc, kFrames + 2) - 2;  // past add and the hook
  if (depth < 0) depth = 0;
  size_t size = malloc_usable_size(p) + sizeof(size_t);
  pthread_mutex_lock(&mu);
  if (live_count < kSlots / 2) {
    uint32_t s = stack_id(pc + 2, depth);
    for (uintptr_t i = mix((uintptr_t)p) & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
      if (live[i].ptr == 0 || live[i].ptr == (uintptr_t)p) {
        if (live[i].ptr == 0) live_count++;
        live[i] = (struct Live){(uintptr_t)p, (uint32_t)size, s};
        break;
      }
    }
  } else {
    dropped++;
  }
  pthread_mutex_unlock(&mu);
  busy = 0;
}

static void del(void* p) {
  if (!live || !p) return;
  pthread_mutex_lock(&mu);
  uintptr_t i = mix((uintptr_t)p) & (kSlots - 1);
  for (;; i = (i + 1) & (kSlots - 1)) {
    if (live[i].ptr == 0) goto out;
    if (live[i].ptr == (uintptr_t)p) break;
  }
  live_count--;
  // Linear probing: shift the run after the hole back over it.
  for (uintptr_t j = i;;) {
    live[i].ptr = 0;
    for (;;) {
      j = (j + 1) & (kSlots - 1);
      if (live[j].ptr == 0) goto out;
      uintptr_t home = mix(live[j].ptr) & (kSlots - 1);
      if (i <= j ? (i < home && home <= j) : (i < home || home <= j)) continue;
      break;
    }
    live[i] = live[j];
    i = j;
  }
out:
  pthread_mutex_unlock(&mu);
}

void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  add(p);
  return p;
}
void free(void* p) {
  del(p);
  __libc_free(p);
}
void* calloc(size_t a, size_t b) {
  void* p = __libc_calloc(a, b);
  add(p);
  return p;
}
void* realloc(void* old, size_t n) {
  void* p = __libc_realloc(old, n);
  if (p && old) del(old);
  add(p);
  return p;
}
void* memalign(size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  add(p);
  return p;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (!p) return 12;
  *out = p;
  return 0;
}

static int exists(const char* name) {
  char path[600];
  snprintf(path, sizeof path, "%s/%s.%d", dir, name, getpid());
  return access(path, F_OK) == 0;
}

static void dump(void) {
  char path[600], tmp[620];
  snprintf(path, sizeof path, "%s/live.%d", dir, getpid());
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  busy = 1;
  FILE* f = fopen(tmp, "w");
  if (!f) return;
  // Sums per stack, kept in a table of their own beside the stacks.
  static uint64_t bytes[kStacks], count[kStacks];
  memset(bytes, 0, sizeof bytes);
  memset(count, 0, sizeof count);
  pthread_mutex_lock(&mu);
  for (size_t i = 0; i < kSlots; i++) {
    if (live[i].ptr) {
      bytes[live[i].stack] += live[i].size;
      count[live[i].stack]++;
    }
  }
  fprintf(f, "live %lu dropped %lu\n", live_count, dropped);
  for (size_t s = 0; s < kStacks; s++) {
    if (!count[s]) continue;
    fprintf(f, "%llu %llu", (unsigned long long)bytes[s], (unsigned long long)count[s]);
    for (int k = 0; k < stacks[s].depth; k++) fprintf(f, " %p", stacks[s].pc[k]);
    fputc('\n', f);
  }
  pthread_mutex_unlock(&mu);
  fputs("maps\n", f);
  FILE* m = fopen("/proc/self/maps", "r");
  char line[1024];
  while (m && fgets(line, sizeof line, m)) fputs(line, f);
  if (m) fclose(m);
  fclose(f);
  rename(tmp, path);
  busy = 0;
}

static void* control(void* arg) {
  (void)arg;
  busy = 1;  // this thread's own allocations are not the process's
  for (;;) {
    struct timespec ts = {0, 50 * 1000 * 1000};
    nanosleep(&ts, NULL);
    if (!on && exists("on")) {
      live = mmap(NULL, sizeof(struct Live) * kSlots, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      stacks = mmap(NULL, sizeof(struct Stack) * kStacks, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      void* warm[4];
      backtrace(warm, 4);  // loads the unwinder before any hook needs it
      __sync_synchronize();
      on = 1;
    }
    if (on && exists("dump")) {
      dump();
      char path[600];
      snprintf(path, sizeof path, "%s/dump.%d", dir, getpid());
      unlink(path);
    }
  }
  return NULL;
}

__attribute__((constructor)) static void start(void) {
  const char* d = getenv("LIVE_HEAP_DIR");
  if (!d) return;
  snprintf(dir, sizeof dir, "%s", d);
  pthread_t t;
  pthread_create(&t, NULL, control, NULL);
  pthread_detach(t);
}
