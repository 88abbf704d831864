// Changes pushed to the page: GET /api/events is a stream of server-sent
// events, one when the client's state changes (new results, a fetch that
// moved on, a chat line) and at most one a second for the status. Each
// event only says what changed; the page reads what it shows. A stream
// waits on the published snapshot alone, so it never touches the node,
// and ends as soon as its connection does.
#include <httplib.h>

#include <memory>
#include <string>

#include "console/web_server.h"

namespace {

// Each stream holds a connection and its thread for minutes. The page
// keeps one stream per browser (its tabs share it) and falls back to
// polling when refused.
constexpr int EVENT_STREAMS_MAX = 2;
constexpr uint32_t STATUS_EVENT_MS = 1000;
constexpr uint32_t WAIT_SLICE_MS = 1000;
constexpr int KEEPALIVE_SLICES = 15;
// A stream ends after this many slices (about 10 minutes) and the page
// opens a new one: nothing lives for ever on a thread.
constexpr int STREAM_SLICES = 600;

struct stream_state {
  uint64_t seq = 0, client_seq = 0;
  int slices = 0, quiet = 0;
  bool status_due = false, client_due = false;
  std::chrono::steady_clock::time_point last_status{};
};

}  // namespace

void web_server::event_routes() {
  http_->Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    if (event_streams_.fetch_add(1) >= EVENT_STREAMS_MAX) {
      event_streams_.fetch_sub(1);
      res.status = 503;
      res.set_content("{\"error\":\"too many event streams open; poll instead\"}", "application/json");
      return;
    }
    auto st = std::make_shared<stream_state>();
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, st](size_t, httplib::DataSink& sink) {
          if (st->slices == 0) {
            // Tells the page to read everything once.
            const std::string hello = "retry: 2000\nevent: change\ndata: {\"status\":true,\"client\":true}\n\n";
            st->slices = 1;
            return sink.write(hello.data(), hello.size());
          }
          if (++st->slices > STREAM_SLICES) {
            sink.done();
            return true;
          }
          auto s = slot_.wait_newer(st->seq, WAIT_SLICE_MS);
          if (!http_->is_running()) return false;
          const auto now = std::chrono::steady_clock::now();
          if (s && s->seq > st->seq) {
            st->seq = s->seq;
            st->status_due = true;
            if (s->client_seq > st->client_seq) {
              st->client_seq = s->client_seq;
              st->client_due = true;
            }
          }
          const bool client = st->client_due;
          const bool status = st->status_due && now - st->last_status >= std::chrono::milliseconds(STATUS_EVENT_MS);
          if (!status && !client) {
            if (++st->quiet < KEEPALIVE_SLICES) return true;
            // A comment now and then finds a connection the tab closed.
            st->quiet = 0;
            return sink.write(": idle\n\n", 8);
          }
          st->quiet = 0;
          st->client_due = false;
          if (status) {
            st->status_due = false;
            st->last_status = now;
          }
          const std::string ev = std::string("event: change\ndata: {\"status\":") + (status ? "true" : "false") +
                                 ",\"client\":" + (client ? "true" : "false") + "}\n\n";
          return sink.write(ev.data(), ev.size());
        },
        [this](bool) { event_streams_.fetch_sub(1); });
  });
}
