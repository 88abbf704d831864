// The main thread's half of the console's client actions: it runs what the
// HTTP side queued with the node's own machinery (searches and browses as
// search broadcasts, fetches as downloads of the files layer, pushes as
// upload requests for shared files, chat lines), watches the messages that
// answer them, and keeps the client_state the snapshots carry.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "console/actions.h"
#include "console/client_state.h"

struct node;
struct msg_header;
class queue;
class xfer_recv;
class searchreply;

inline constexpr size_t CONSOLE_SEARCHES_KEPT = 50;  // open and closed; older ones drop with their results
inline constexpr size_t CONSOLE_RESULTS_MAX = 5000;  // items per search
inline constexpr size_t CONSOLE_RESULT_NODES_MAX = 1000;  // answering nodes per search
// New results reach the snapshot at most this often (a search's start and
// end at once): each time the searches that changed are copied whole.
inline constexpr uint32_t CONSOLE_RESULTS_COPY_MS = 100;
// What taking a search reply costs, in the link's work units
// (msg_context::work_units): a flood of replies to the console's search is
// held to the link budget as a flood of searches is.
inline constexpr uint32_t CONSOLE_REPLY_WORK = 64;
inline constexpr uint32_t CONSOLE_ITEM_WORK = 8;
inline constexpr size_t CONSOLE_DOWNLOADS_KEPT = 100;
inline constexpr size_t CONSOLE_CHAT_KEPT = 200;
inline constexpr size_t CONSOLE_NODES_KEPT = 256;
inline constexpr uint32_t CONSOLE_SEARCH_DEFAULT_S = 10;
inline constexpr uint32_t CONSOLE_SEARCH_MAX_S = 120;
// An offer the receiving node has not asked a byte of by then is reported
// as unanswered.
inline constexpr uint32_t CONSOLE_OFFER_ANSWER_MS = 60000;

class console_client {
 public:
  explicit console_client(action_queue& q);
  ~console_client();

  // Hooks into the node's dispatch and download end; detach undoes it.
  void attach(node& n);
  void detach(node& n);
  // Once per main tick. True when the state changed in a way the page
  // should see at once (new results, a chat line, a fetch that ended).
  bool tick(node& n);
  const client_state& state() const { return state_; }
  // What the node's dispatch shows the console of each message it handles
  // (attach hooks it in): search replies, pings and chat.
  void observe(node& n, const msg_header& m);

 private:
  void run(node& n, const console_action& a);
  void start_search(node& n, const console_action& a);
  void start_download(node& n, const console_action& a);
  void cancel_download(node& n, uint32_t id);
  void push(node& n, const console_action& a);
  void chat(node& n, const console_action& a);
  void on_search_reply(node& n, const msg_header& m);
  struct open_search;
  // Adds the items of one decoded reply to o, within its caps.
  void add_results(node& n, open_search& o, const searchreply& reply, bool own);
  void find_shared_file(node& n, const console_action& a);
  void on_download_ended(const xfer_recv& d);
  void on_file_request(node& n, const msg_header& m);
  void refresh_downloads(node& n);
  void heard_of(const std::string& client_id, const std::string& nick, uint32_t speed, uint32_t now);

  // A search as it fills, with what finds its answering nodes quickly.
  struct open_search {
    search_record rec;
    std::unordered_map<std::string, size_t> node_at;  // client id -> index in rec.nodes
    size_t items = 0;
  };

  action_queue& queue_;
  client_state state_;
  // The searches as they fill; published into state_ when they changed.
  std::vector<open_search> searches_;
  bool searches_changed_ = false;  // a search started or ended: copied at the next tick
  bool results_changed_ = false;   // results came: copied once CONSOLE_RESULTS_COPY_MS passed
  uint32_t results_copied_ = 0;
  std::unique_ptr<searchreply> reply_;  // large: decoded into, reused
  bool changed_ = false;
  uint32_t ended_tick_ = 0;  // the tick a download that ends now ends at (no node at hand there)
};
