// C_NameResolver against a scripted look-up that can answer, fail or hold a
// name until the test opens its gate. These tests also run under
// ThreadSanitizer: the owner/worker hand-over has no lock of its own.
#include "net/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"

namespace {

// A name server the test scripts. Names not in `answers` fail; names in
// `held` wait in the look-up until open() is called.
class scripted_dns {
 public:
  void answer(const std::string& name, uint32_t addr) {
    std::lock_guard<std::mutex> l(m_);
    answers_[name] = addr;
  }
  void hold(const std::string& name) {
    std::lock_guard<std::mutex> l(m_);
    held_.insert(name);
  }
  void open() {
    std::lock_guard<std::mutex> l(m_);
    gate_open_ = true;
    cv_.notify_all();
  }
  // Blocks until n look-ups have started (a thread hand-over, not a timer).
  void wait_started(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return asked_.size() >= n; });
  }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> l(m_);
    return asked_;
  }
  C_NameResolver::lookup_fn fn() {
    return [this](const char* name, uint32_t& addr) { return lookup(name, addr); };
  }
  // Runs after every look-up returns, still on the worker thread.
  std::function<void()> after_lookup;

 private:
  int lookup(const char* name, uint32_t& addr) {
    std::unique_lock<std::mutex> l(m_);
    asked_.push_back(name);
    cv_.notify_all();
    if (held_.count(name)) cv_.wait(l, [&] { return gate_open_; });
    auto it = answers_.find(name);
    int rc = 1;
    if (it != answers_.end()) {
      addr = it->second;
      rc = 0;
    }
    l.unlock();
    if (after_lookup) after_lookup();
    return rc;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, uint32_t> answers_;
  std::set<std::string> held_;
  std::vector<std::string> asked_;
  bool gate_open_ = false;
};

uint32_t addr_of(const char* dotted) { return parse_dotted_address(dotted); }
uint32_t ipv4_from(int i) { return addr_of(("198.18.0." + std::to_string(i + 1)).c_str()); }

// Waits for the worker to end its pass; only a thread hand-over.
void drain(C_NameResolver& r) {
  while (!r.idle()) std::this_thread::yield();
}

class ResolverTest : public ::testing::Test {
 protected:
  // A destroyed resolver lets its worker go; the workers started here are
  // counted so that none outlives the scripted name server.
  std::unique_ptr<C_NameResolver> make(int slots) {
    return std::make_unique<C_NameResolver>(clock, slots, dns.fn(), [live = live_](std::thread& out, std::function<void()> body) {
      live->fetch_add(1);
      out = std::thread([live, b = std::move(body)]() mutable {
        b();
        b = nullptr;
        live->fetch_sub(1);
      });
      return true;
    });
  }
  void TearDown() override {
    dns.open();
    for (long i = 0; i < 100000000 && live_->load() != 0; ++i) std::this_thread::yield();
    EXPECT_EQ(live_->load(), 0);
  }
  manual_clock clock;
  scripted_dns dns;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ResolverTest, FirstRequestPendingThenResolvedFromCache) {
  dns.answer("relay.example", addr_of("203.0.113.7"));
  auto r = make(32);
  uint32_t a = 0;
  EXPECT_EQ(r->resolve("relay.example", &a), RESOLVE_PENDING);
  EXPECT_EQ(a, 0u);
  drain(*r);
  EXPECT_EQ(r->resolve("relay.example", &a), RESOLVE_OK);
  EXPECT_EQ(a, addr_of("203.0.113.7"));
  // Answered from the slot, not looked up again.
  EXPECT_EQ(r->resolve("relay.example", &a), RESOLVE_OK);
  EXPECT_EQ(dns.asked().size(), 1u);
}

TEST_F(ResolverTest, LetterCaseSharesOneSlot) {
  dns.answer("relay.example", addr_of("203.0.113.8"));
  dns.hold("relay.example");
  auto r = make(1);  // one slot: a second slot for the other spelling would fail
  uint32_t a = 0;
  EXPECT_EQ(r->resolve("relay.example", &a), RESOLVE_PENDING);
  dns.wait_started(1);
  EXPECT_EQ(r->resolve("RELAY.Example", &a), RESOLVE_PENDING);
  dns.open();
  drain(*r);
  EXPECT_EQ(r->resolve("Relay.EXAMPLE", &a), RESOLVE_OK);
  EXPECT_EQ(a, addr_of("203.0.113.8"));
  EXPECT_EQ(dns.asked().size(), 1u);
}

TEST_F(ResolverTest, FailureIsCachedUntilTheSlotIsReused) {
  dns.answer("good.example", addr_of("198.51.100.1"));
  auto r = make(1);
  uint32_t a = 0;
  EXPECT_EQ(r->resolve("nx.example", &a), RESOLVE_PENDING);
  drain(*r);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r->resolve("nx.example", &a), RESOLVE_FAILED);
    clock.advance_seconds(1);
  }
  EXPECT_EQ(dns.asked().size(), 1u);
  // The only slot is done, so a new name takes it over...
  EXPECT_EQ(r->resolve("good.example", &a), RESOLVE_PENDING);
  drain(*r);
  EXPECT_EQ(r->resolve("good.example", &a), RESOLVE_OK);
  // ...and the failed name is forgotten: it is looked up afresh.
  EXPECT_EQ(r->resolve("nx.example", &a), RESOLVE_PENDING);
  drain(*r);
  EXPECT_EQ(dns.asked(), (std::vector<std::string>{"nx.example", "good.example", "nx.example"}));
}

TEST_F(ResolverTest, FullTableOfPendingNamesRefusesANewName) {
  auto r = make(32);
  for (int i = 0; i < 32; ++i) {
    std::string n = "host" + std::to_string(i);
    dns.hold(n);
    uint32_t a;
    EXPECT_EQ(r->resolve(n.c_str(), &a), RESOLVE_PENDING) << n;
  }
  uint32_t a = 0;
  EXPECT_EQ(r->resolve("host32", &a), RESOLVE_FAILED);
  // A name already in the table is still just pending.
  EXPECT_EQ(r->resolve("host31", &a), RESOLVE_PENDING);
  dns.open();
  drain(*r);
}

struct lru_case {
  const char* label;
  uint32_t seconds_between_requests;
  int refreshed;  // name re-requested last before the 33rd, or -1
  int victim;     // the name whose slot the 33rd name takes
};

class ResolverLru : public ResolverTest, public ::testing::WithParamInterface<lru_case> {};

TEST_P(ResolverLru, AllDoneReplacesLeastRecentlyRequested) {
  const lru_case& c = GetParam();
  auto name = [](int i) { return "host" + std::to_string(i); };
  for (int i = 0; i < 33; ++i) dns.answer(name(i), ipv4_from(i));
  auto r = make(32);
  uint32_t a;
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(r->resolve(name(i).c_str(), &a), RESOLVE_PENDING);
    clock.advance_seconds(c.seconds_between_requests);
  }
  drain(*r);
  if (c.refreshed >= 0) {
    clock.advance_seconds(10);
    EXPECT_EQ(r->resolve(name(c.refreshed).c_str(), &a), RESOLVE_OK);
  }
  clock.advance_seconds(10);
  EXPECT_EQ(r->resolve(name(32).c_str(), &a), RESOLVE_PENDING);
  drain(*r);
  size_t asked = dns.asked().size();
  ASSERT_EQ(asked, 33u);
  for (int i = 0; i < 33; ++i) {
    if (i == c.victim) continue;
    EXPECT_EQ(r->resolve(name(i).c_str(), &a), RESOLVE_OK) << name(i);
    EXPECT_EQ(a, ipv4_from(i));
  }
  EXPECT_EQ(dns.asked().size(), asked) << "a cached name was looked up again";
  EXPECT_EQ(r->resolve(name(c.victim).c_str(), &a), RESOLVE_PENDING);
  drain(*r);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResolverLru,
                         ::testing::Values(lru_case{"OldestTimeLoses", 1, -1, 0},
                                           lru_case{"RefreshedNameStays", 1, 0, 1},
                                           lru_case{"FirstOfEqualTimesLoses", 0, -1, 0},
                                           lru_case{"FirstOfEqualAfterRefresh", 0, 0, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ResolverTest, RequestBehindTheRunningPassWaitsForTheNextRequest) {
  // Slot 0 finishes while the worker is still in slot 1's look-up; a new
  // name then reuses slot 0, which this pass has already gone by. The gates
  // are relaxed atomics and the owner takes no lock before the reuse, so
  // only the slot's done flag orders the worker's read of the old name
  // before the owner's rewrite (ThreadSanitizer checks exactly that).
  std::atomic<bool> release_a{false}, release_b{false};
  std::atomic<int> lookups{0};
  C_NameResolver r(clock, 2, [&](const char* name, uint32_t& addr) {
    lookups.fetch_add(1, std::memory_order_relaxed);
    std::string n(name);
    std::atomic<bool>* gate = n == "a.example" ? &release_a : n == "b.example" ? &release_b : nullptr;
    while (gate && !gate->load(std::memory_order_relaxed)) std::this_thread::yield();
    addr = n == "a.example" ? addr_of("192.0.2.1") : n == "b.example" ? addr_of("192.0.2.2") : addr_of("192.0.2.3");
    return 0;
  });
  uint32_t a = 0;
  EXPECT_EQ(r.resolve("a.example", &a), RESOLVE_PENDING);
  EXPECT_EQ(r.resolve("b.example", &a), RESOLVE_PENDING);
  release_a.store(true, std::memory_order_relaxed);
  int rc;
  while ((rc = r.resolve("a.example", &a)) == RESOLVE_PENDING) std::this_thread::yield();
  EXPECT_EQ(rc, RESOLVE_OK);
  EXPECT_EQ(a, addr_of("192.0.2.1"));
  EXPECT_FALSE(r.idle());  // still held in b.example
  clock.advance_seconds(1);
  EXPECT_EQ(r.resolve("c.example", &a), RESOLVE_PENDING);
  release_b.store(true, std::memory_order_relaxed);
  drain(r);
  EXPECT_EQ(lookups.load(), 2);
  // Asking again after the pass starts a new worker for it.
  EXPECT_EQ(r.resolve("c.example", &a), RESOLVE_PENDING);
  drain(r);
  EXPECT_EQ(r.resolve("c.example", &a), RESOLVE_OK);
  EXPECT_EQ(a, addr_of("192.0.2.3"));
  EXPECT_EQ(r.resolve("b.example", &a), RESOLVE_OK);
  EXPECT_EQ(a, addr_of("192.0.2.2"));
  EXPECT_EQ(lookups.load(), 3);
}

// A name server that never answers must not hold up the owner: the
// destructor returns while the look-up is stuck, and the worker, let go,
// finishes that look-up on the block it shares and skips the rest. Under
// AddressSanitizer a worker that touched the freed resolver would fail here.
TEST_F(ResolverTest, DestroyReturnsWhileALookupIsStuckAndTheWorkerEndsAlone) {
  dns.hold("slow.example");
  dns.answer("slow.example", addr_of("203.0.113.5"));
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto r = std::make_unique<C_NameResolver>(clock, 32, dns.fn(), [ended](std::thread& out, std::function<void()> body) {
    out = std::thread([ended, b = std::move(body)]() mutable {
      b();
      b = nullptr;  // drops the worker's hold on the shared block
      ended->store(true, std::memory_order_release);
    });
    return true;
  });
  uint32_t a;
  EXPECT_EQ(r->resolve("slow.example", &a), RESOLVE_PENDING);
  EXPECT_EQ(r->resolve("later.example", &a), RESOLVE_PENDING);
  dns.wait_started(1);

  // Destroyed on a thread of its own, so a destructor that waited for the
  // look-up fails the test instead of hanging it.
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    r.reset();
    destroyed.store(true, std::memory_order_release);
  });
  for (long i = 0; i < 10000000 && !destroyed.load(std::memory_order_acquire); ++i) std::this_thread::yield();
  EXPECT_TRUE(destroyed.load(std::memory_order_acquire));
  EXPECT_FALSE(ended->load(std::memory_order_acquire));
  dns.open();
  destroyer.join();
  for (long i = 0; i < 100000000 && !ended->load(std::memory_order_acquire); ++i) std::this_thread::yield();
  EXPECT_TRUE(ended->load(std::memory_order_acquire));
  EXPECT_EQ(dns.asked(), (std::vector<std::string>{"slow.example"}));
}

TEST_F(ResolverTest, ThreadThatCannotStartLeavesRequestsPendingAndIsRetried) {
  dns.answer("relay.example", addr_of("203.0.113.9"));
  bool allow = false;
  int attempts = 0;
  C_NameResolver r(clock, 4, dns.fn(), [&](std::thread& out, std::function<void()> body) {
    ++attempts;
    if (!allow) return false;
    out = std::thread(std::move(body));
    return true;
  });
  uint32_t a;
  EXPECT_EQ(r.resolve("relay.example", &a), RESOLVE_PENDING);
  EXPECT_TRUE(r.idle());
  EXPECT_EQ(r.resolve("relay.example", &a), RESOLVE_PENDING);
  EXPECT_EQ(attempts, 2);
  allow = true;
  EXPECT_EQ(r.resolve("relay.example", &a), RESOLVE_PENDING);
  drain(r);
  EXPECT_EQ(r.resolve("relay.example", &a), RESOLVE_OK);
  EXPECT_EQ(a, addr_of("203.0.113.9"));
}

TEST_F(ResolverTest, EmptyAndOverlongNames) {
  std::string long_name(300, 'x');
  std::string cut = long_name.substr(0, RESOLVER_NAME_MAX);
  dns.answer(cut, addr_of("198.51.100.20"));
  auto r = make(1);
  uint32_t a;
  EXPECT_EQ(r->resolve("", &a), RESOLVE_FAILED);
  EXPECT_EQ(r->resolve(nullptr, &a), RESOLVE_FAILED);
  // The empty name took no slot: the one slot is still free.
  EXPECT_EQ(r->resolve(long_name.c_str(), &a), RESOLVE_PENDING);
  drain(*r);
  // The full-length request finds the slot that holds its cut form.
  EXPECT_EQ(r->resolve(long_name.c_str(), &a), RESOLVE_OK);
  EXPECT_EQ(a, addr_of("198.51.100.20"));
  EXPECT_EQ(dns.asked(), (std::vector<std::string>{cut}));
}

TEST_F(ResolverTest, NoSlotsFailsEveryName) {
  auto r = make(0);
  uint32_t a;
  EXPECT_EQ(r->resolve("relay.example", &a), RESOLVE_FAILED);
  EXPECT_TRUE(dns.asked().empty());
}

}  // namespace
