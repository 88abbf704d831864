// Host names to IPv4 addresses without blocking the main thread: a fixed
// table of slots caches names with their results, and a worker thread,
// started on demand, makes one pass of blocking look-ups over the slots
// that wait for one. The caller polls resolve() until the answer is there.
//
// Memory ordering between the owner (main thread) and the worker, without
// a lock:
//   - The owner rewrites only slots that are never used (last_used 0) or
//     done. It writes name, then address (all ones), then done = 0
//     (release), then last_used = now (release).
//   - The worker reads last_used (acquire) and done (acquire) before it
//     reads the name, so seeing the new last_used or the cleared done flag
//     means the name written before them is visible. It then stores the
//     address, and then done = 1 (release); an owner that reads done == 1
//     (acquire) therefore also sees the address, and may rewrite the slot
//     because the worker is finished with it.
//   - finished is 1 while no worker runs. The owner sets it to 0 only
//     after joining the previous worker, right before starting a new one;
//     the worker stores 1 (release) as its very last action. The owner also
//     stores 1 to ask a running worker to stop; the worker checks it
//     (acquire) before each slot.
//
// The slots, the flag and the look-up live in a block that the owner and a
// running worker hold together (shared_ptr). Destroying the resolver asks
// the worker to stop and lets it go: a look-up stuck in a silent name
// server then keeps only that block alive, never the node's shutdown.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

class clock_source;

// Results of C_NameResolver::resolve.
constexpr int RESOLVE_OK = 0;
constexpr int RESOLVE_PENDING = 1;
constexpr int RESOLVE_FAILED = -1;

// Slots of the node's resolver.
constexpr int NODE_RESOLVER_SLOTS = 32;

// Longest host name kept in a slot; longer names are cut to this length.
constexpr int RESOLVER_NAME_MAX = 255;

class C_NameResolver {
 public:
  // Blocking look-up run on the worker thread: 0 and the first IPv4
  // address (network order) on success, non-zero on failure. Must be safe
  // to call from a thread other than the owner's, also after the resolver
  // is gone (a worker may still be in it then).
  using lookup_fn = std::function<int(const char* name, uint32_t& address)>;
  // Starts body on a new thread stored in out; false when no thread could be
  // made (out is then left empty).
  using thread_starter = std::function<bool(std::thread& out, std::function<void()> body)>;

  // slot_count slots, all never used; no worker runs. clock gives the
  // last-used times (seconds) and is read on the owner's thread only; it
  // must outlive the resolver. Empty seams take the platform defaults.
  C_NameResolver(clock_source& clock, int slot_count, lookup_fn lookup = {}, thread_starter start = {});
  // Asks a running worker to stop after its current look-up and returns at
  // once; the worker ends on its own, touching nothing but the shared block
  // (and the look-up and the thread body it was given).
  ~C_NameResolver();
  C_NameResolver(const C_NameResolver&) = delete;
  C_NameResolver& operator=(const C_NameResolver&) = delete;

  // Never blocks. RESOLVE_OK stores the address (network order) in
  // *addr_out; RESOLVE_PENDING means ask again later; RESOLVE_FAILED means
  // the name did not resolve (cached until its slot is reused), the table
  // has no slot to spare, or the name is empty. Names compare without
  // regard to ASCII letter case. Owner's thread only.
  [[nodiscard]] int resolve(const char* host, uint32_t* addr_out);

  // True while no worker thread runs (a test and shutdown aid).
  bool idle() const { return shared_->finished.load(std::memory_order_acquire) != 0; }
  int slot_count() const { return shared_->count; }

 private:
  struct slot {
    std::atomic<int32_t> last_used{0};  // seconds since 1970; 0 = never used
    std::atomic<int32_t> done{0};       // 1 once the look-up has finished
    char name[RESOLVER_NAME_MAX + 1] = {};
    std::atomic<uint32_t> address{0};   // all ones while pending or after failure
  };
  // What the worker uses; it outlives the resolver while a worker runs.
  struct shared_block {
    std::unique_ptr<slot[]> slots;
    int count = 0;
    std::atomic<int> finished{1};
    lookup_fn lookup;
  };

  void start_worker();
  static void worker_pass(shared_block& b);
  int32_t now_stamp();

  clock_source& clock_;
  std::shared_ptr<shared_block> shared_;
  std::thread worker_;
  thread_starter start_;
};
