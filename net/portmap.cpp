/*
 * Keeps a router port mapping alive from a tick-driven main thread while a worker makes the slow
 * router calls. Requests and answers pass through two queues under one mutex and are served in
 * order, so an unmap runs after the map requests posted before it. portmap_start posts the first
 * request, portmap_step applies answers to ctx.portmap and renews once next_at is reached, and
 * portmap_stop settles a request still out before asking for removal.
 */
#include "net/portmap.h"

#include <chrono>
#include <utility>

#include "common/log.h"
#include "net/net_context.h"
#include "platform/clock.h"
#include "platform/socket.h"

// worker_ is declared last, so the mutex, conditions and queues are already constructed when the
// thread enters run.
C_PortMapWorker::C_PortMapWorker(mapper_factory make) : worker_([this, make = std::move(make)] { run(make); }) {}

// stop_ changes under the mutex so the worker cannot miss it between testing its condition and
// going to sleep. Requests still queued are dropped, since run tests stop_ first.
C_PortMapWorker::~C_PortMapWorker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void C_PortMapWorker::ask_map(uint16_t port, uint32_t lease_s) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back({false, port, lease_s});
  }
  wake_.notify_all();
}

void C_PortMapWorker::ask_unmap() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back({true, 0, 0});
  }
  wake_.notify_all();
}

bool C_PortMapWorker::poll(portmap_answer& out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (answers_.empty()) return false;
  out = std::move(answers_.front());
  answers_.pop_front();
  return true;
}

bool C_PortMapWorker::wait(portmap_answer& out, int ms) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!answered_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !answers_.empty(); })) return false;
  out = std::move(answers_.front());
  answers_.pop_front();
  return true;
}

void C_PortMapWorker::run(mapper_factory make) {
  std::unique_ptr<port_mapper> mapper = make ? make() : make_router_port_mapper();
  for (;;) {
    request r;
    {
      // The lock covers only the queue access; held through the mapper call, it would make poll on
      // the main thread wait for the router.
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stop_ || !requests_.empty(); });
      if (stop_) return;
      r = requests_.front();
      requests_.pop_front();
    }
    portmap_answer a;
    a.unmap = r.unmap;
    if (r.unmap)
      a.removed = mapper->unmap(PORTMAP_TIMEOUT_MS, a.error);
    else
      a.mapping = mapper->map(r.port, r.lease_s, PORTMAP_TIMEOUT_MS);
    {
      std::lock_guard<std::mutex> lock(mu_);
      answers_.push_back(std::move(a));
    }
    answered_.notify_all();
  }
}

namespace {

// The signed difference survives the tick counter's wrap: now = 5 and when = 0xFFFFFFF0 give 21,
// so reached. It holds while the two are less than 2^31 ms apart.
bool tick_reached(uint32_t now, uint32_t when) { return int32_t(now - when) >= 0; }

void ask(net_context& ctx, uint32_t now) {
  ctx.portmap.worker->ask_map(ctx.listen_port, PORTMAP_LEASE_S);
  ctx.portmap.asking = true;
  ctx.portmap.late = false;
  ctx.portmap.asked_at = now;
}

void take(net_context& ctx, portmap_answer& a, uint32_t now) {
  portmap_state& s = ctx.portmap;
  if (a.unmap) return;
  s.asking = false;
  const port_mapping& m = a.mapping;
  if (!m.ok) {
    ctx.log.write(LOG_CRITICAL, "portmap: port %u not mapped (%s); running unmapped", unsigned(ctx.listen_port),
                  m.error.c_str());
    // Tested before mapped is cleared: losing a mapping changes what is announced, a repeated
    // failure does not.
    if (s.mapped) s.announce = true;
    s.mapped = false;
    s.next_at = now + PORTMAP_RETRY_MS;
    return;
  }
  const bool changed =
      !s.mapped || s.mapping.external_ip != m.external_ip || s.mapping.external_port != m.external_port;
  if (changed) {
    ctx.log.write(LOG_CRITICAL, "portmap: port %u mapped to %s:%u by %s (lease %u s)", unsigned(ctx.listen_port),
                  format_dotted_address(m.external_ip).c_str(), unsigned(m.external_port), m.method,
                  unsigned(m.lease_s));
    s.announce = true;
  }
  s.mapped = true;
  // A lease of 3600 s gives 3600 * 500 = 1800000 ms, so the next request goes out after 30
  // minutes.
  s.mapping = m;
  // Renewed at half the lease, so one lost answer still leaves time.
  s.next_at = now + (m.lease_s ? m.lease_s * 500u : PORTMAP_REFRESH_MS);
}

}  // namespace

void portmap_start(net_context& ctx, C_PortMapWorker::mapper_factory make) {
  if (ctx.prof.portmap == 0 || ctx.listen_port == 0 || ctx.portmap.worker) return;
  ctx.portmap.worker = std::make_unique<C_PortMapWorker>(std::move(make));
  ask(ctx, ctx.clock.tick_ms());
}

void portmap_step(net_context& ctx) {
  portmap_state& s = ctx.portmap;
  if (!s.worker) return;
  const uint32_t now = ctx.clock.tick_ms();
  portmap_answer a;
  // Each request gets one answer; at most a few are ever out.
  for (int k = 0; k < 4 && s.worker->poll(a); k++) take(ctx, a, now);
  // asking stays true after the time-out, so no further request is posted until the answer
  // arrives; late limits the log line to one per request.
  if (s.asking && !s.late && now - s.asked_at >= uint32_t(PORTMAP_TIMEOUT_MS)) {
    // A late answer is still taken when it comes.
    s.late = true;
    ctx.log.write(LOG_CRITICAL, "portmap: the router did not answer within %d s; running unmapped",
                  PORTMAP_TIMEOUT_MS / 1000);
  }
  if (!s.asking && tick_reached(now, s.next_at)) ask(ctx, now);
}

void portmap_stop(net_context& ctx) {
  portmap_state& s = ctx.portmap;
  if (!s.worker) return;
  portmap_answer pending;
  // A mapping still being made would stay on the router: its answer first.
  if (s.asking && s.worker->wait(pending, PORTMAP_TIMEOUT_MS)) take(ctx, pending, ctx.clock.tick_ms());
  // The take above may have just set mapped, so a mapping completed during shutdown is removed
  // too.
  if (s.mapped) {
    s.worker->ask_unmap();
    portmap_answer a;
    bool done = false;
    // Answers to earlier map requests may come first.
    for (int k = 0; k < 4 && !done && s.worker->wait(a, PORTMAP_TIMEOUT_MS); k++) done = a.unmap;
    if (!done)
      ctx.log.write(LOG_CRITICAL, "portmap: the router did not answer the removal within %d s",
                    PORTMAP_TIMEOUT_MS / 1000);
    else if (!a.removed)
      ctx.log.write(LOG_CRITICAL, "portmap: removing the mapping failed (%s)", a.error.c_str());
    else
      ctx.log.write(LOG_CRITICAL, "portmap: mapping of port %u removed", unsigned(ctx.listen_port));
  }
  s.mapped = false;
  // Destroying the worker joins its thread, so this can still wait for a mapper call in progress.
  s.worker.reset();
}
