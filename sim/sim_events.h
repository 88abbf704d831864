// The time-ordered queue of everything the simulation will do: deliveries,
// connection steps and node ticks. Events at the same time run in the order
// they were queued, so a run repeats exactly.
#pragma once
#include <cstdint>
#include <queue>
#include <vector>

enum sim_event_kind : uint32_t {
  EV_DELIVER,       // the next segment towards endpoint `a` arrives
  EV_SYN,           // endpoint a's connect reaches its destination
  EV_CONNECTED,     // endpoint a learns its connect succeeded
  EV_REFUSED,       // endpoint a learns its connect was refused
  EV_RESET,         // endpoint a receives a reset
  EV_TICK,          // node a's main tick (b: the tick's sequence, stale ones are skipped)
};

struct sim_event {
  uint64_t at_us;
  uint64_t seq;
  uint32_t kind;
  uint32_t a;
  uint64_t b;
};

class sim_events {
 public:
  void push(uint64_t at_us, uint32_t kind, uint32_t a, uint64_t b = 0) {
    heap_.push(sim_event{at_us, next_seq_++, kind, a, b});
  }
  bool empty() const { return heap_.empty(); }
  const sim_event& top() const { return heap_.top(); }
  sim_event pop() {
    sim_event e = heap_.top();
    heap_.pop();
    return e;
  }
  size_t size() const { return heap_.size(); }

 private:
  struct later {
    bool operator()(const sim_event& x, const sim_event& y) const {
      return x.at_us != y.at_us ? x.at_us > y.at_us : x.seq > y.seq;
    }
  };
  std::priority_queue<sim_event, std::vector<sim_event>, later> heap_;
  uint64_t next_seq_ = 0;
};
