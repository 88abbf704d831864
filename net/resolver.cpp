#include "net/resolver.h"

#include <cstring>
#include <utility>

#include "platform/clock.h"
#include "platform/socket.h"

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Compares a stored name with a request on at most RESOLVER_NAME_MAX
// characters, so a request longer than a slot can hold still finds the slot
// its cut form went into.
bool same_name(const char* stored, const char* wanted) {
  for (int i = 0; i < RESOLVER_NAME_MAX; ++i) {
    char a = ascii_lower(stored[i]);
    char b = ascii_lower(wanted[i]);
    if (a != b) return false;
    if (a == 0) return true;
  }
  return true;
}

bool start_std_thread(std::thread& out, std::function<void()> body) {
  out = std::thread(std::move(body));
  return true;
}

}  // namespace

C_NameResolver::C_NameResolver(clock_source& clock, int slot_count, lookup_fn lookup, thread_starter start)
    : clock_(clock),
      shared_(std::make_shared<shared_block>()),
      start_(start ? std::move(start) : thread_starter(start_std_thread)) {
  shared_->slots = slot_count > 0 ? std::make_unique<slot[]>(size_t(slot_count)) : nullptr;
  shared_->count = slot_count > 0 ? slot_count : 0;
  shared_->lookup = lookup ? std::move(lookup) : lookup_fn(::lookup_host);
}

C_NameResolver::~C_NameResolver() {
  // The worker checks this before each slot, so it ends after the look-up
  // it is in. It holds its own reference to the block, so it is let go
  // rather than waited for: a name server that never answers must not
  // hold up the node's shutdown.
  shared_->finished.store(1, std::memory_order_release);
  if (worker_.joinable()) worker_.detach();
}

int32_t C_NameResolver::now_stamp() {
  // 0 marks a never-used slot; a pending slot must never look like one, or
  // the owner could rewrite the name the worker is reading.
  int32_t now = int32_t(clock_.now_seconds());
  return now == 0 ? 1 : now;
}

int C_NameResolver::resolve(const char* host, uint32_t* addr_out) {
  // An empty name would sit pending for ever (the worker skips it) and hold
  // its slot; it can never resolve.
  if (!host || !*host) return RESOLVE_FAILED;
  int32_t now = now_stamp();
  slot* const slots = shared_->slots.get();
  const int count = shared_->count;

  for (int i = 0; i < count; ++i) {
    slot& s = slots[i];
    if (s.last_used.load(std::memory_order_acquire) == 0) continue;
    if (!same_name(s.name, host)) continue;
    s.last_used.store(now, std::memory_order_release);
    if (s.done.load(std::memory_order_acquire) == 0) {
      start_worker();
      return RESOLVE_PENDING;
    }
    uint32_t a = s.address.load(std::memory_order_relaxed);
    if (a == IPV4_NONE) return RESOLVE_FAILED;
    if (addr_out) *addr_out = a;
    return RESOLVE_OK;
  }

  // A never-used slot wins at once; otherwise the least recently requested
  // done slot (the first of equal ones). Pending slots belong to the worker.
  int chosen = -1;
  int32_t oldest = 0;
  for (int i = 0; i < count; ++i) {
    slot& s = slots[i];
    int32_t used = s.last_used.load(std::memory_order_acquire);
    if (used == 0) {
      chosen = i;
      break;
    }
    if (s.done.load(std::memory_order_acquire) == 0) continue;
    if (chosen < 0 || used < oldest) {
      chosen = i;
      oldest = used;
    }
  }
  if (chosen < 0) return RESOLVE_FAILED;

  slot& s = slots[chosen];
  size_t len = std::strlen(host);
  if (len > size_t(RESOLVER_NAME_MAX)) len = RESOLVER_NAME_MAX;
  std::memcpy(s.name, host, len);
  s.name[len] = 0;
  s.address.store(IPV4_NONE, std::memory_order_relaxed);
  // Name and address before done = 0, and last_used last: the worker takes
  // a slot only after seeing one of these two, and then sees the name.
  s.done.store(0, std::memory_order_release);
  s.last_used.store(now, std::memory_order_release);
  start_worker();
  return RESOLVE_PENDING;
}

void C_NameResolver::start_worker() {
  if (shared_->finished.load(std::memory_order_acquire) == 0) return;
  // The previous worker has stored its final finished = 1; joining only
  // collects the thread.
  if (worker_.joinable()) worker_.join();
  shared_->finished.store(0, std::memory_order_release);
  if (!start_(worker_, [block = shared_] { worker_pass(*block); })) {
    // Requests stay pending; the next request for a pending name retries.
    shared_->finished.store(1, std::memory_order_release);
  }
}

void C_NameResolver::worker_pass(shared_block& b) {
  for (int i = 0; i < b.count; ++i) {
    if (b.finished.load(std::memory_order_acquire) != 0) break;
    slot& s = b.slots[i];
    if (s.last_used.load(std::memory_order_acquire) == 0) continue;
    if (s.done.load(std::memory_order_acquire) != 0) continue;
    if (s.name[0] == 0) continue;
    uint32_t a = IPV4_NONE;
    if (b.lookup(s.name, a) != 0) a = IPV4_NONE;
    // The address before the done flag: an owner that sees done sees it.
    s.address.store(a, std::memory_order_relaxed);
    s.done.store(1, std::memory_order_release);
  }
  b.finished.store(1, std::memory_order_release);
}
