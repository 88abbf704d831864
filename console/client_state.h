// The node as a client of the mesh, as the console shows it: searches and
// their results by answering node, fetches, pushes, the nodes heard of and
// the chat. Plain data, copied into every snapshot.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct result_item {
  uint32_t id = 0;          // 0xFFFFFFFF for an entry that stands for several files
  uint64_t size = 0;        // an entry: file count
  uint32_t mib = 0;         // an entry: total MiB
  uint32_t mtime = 0;
  std::string name, meta;
};

struct result_node {
  bool own = false;         // this server's own shares, answered locally
  std::string client_id;
  std::string nick;         // when the node is known by a ping or its entry
  uint32_t speed = 0;
  std::vector<result_item> items;
};

struct search_record {
  uint32_t id = 0;
  bool browse = false;
  std::string terms;
  uint32_t started = 0;     // seconds since 1970
  uint32_t sent_tick = 0;   // ms tick of the broadcast
  uint32_t ends_tick = 0;   // ms tick after which replies are no longer taken
  bool open = true;
  uint32_t first_result_ms = 0;  // ms from sending to the first result, 0 before
  uint8_t guid[16] = {};
  std::vector<result_node> nodes;
  uint32_t dropped = 0;     // replies not taken: past the node or the item cap
  bool dirty = false;       // changed since it was last published
};

struct download_record {
  uint32_t id = 0;
  std::string node, nick, name, target_path;  // nick: the node's, when known
  int32_t file_id = 0;
  uint64_t done = 0, total = 0, rate = 0;
  std::string state;        // queued, running, verifying, done, already here, failed, cancelled
  std::string reason;       // why it failed
  std::string sha1;         // the digest the sender announced, hex; empty when none
  bool sha1_verified = false;
  uint32_t started = 0;
  uint32_t started_tick = 0, ended_tick = 0;  // ms ticks; ended_tick 0 while it runs
  uint32_t ticket = 0;  // the files layer's download while it waits or runs, else 0
  uint32_t sample_tick = 0;    // when done was last sampled for the rate
  uint64_t sample_done = 0;
};

// An offer and what the receiving node made of it, from the file requests
// it sends back: requested, sending, done, refused, aborted, or no answer.
struct push_record {
  std::string path, to, state;
  uint32_t time = 0;
  int32_t file_id = -1;
  uint64_t size = 0, done = 0;  // done: as far as its requests reached
  uint32_t offered_tick = 0;
  uint8_t last_request[16] = {};  // the GUID its next request names
};

struct known_node {
  std::string client_id, nick, address;
  uint16_t port = 0;
  uint32_t speed = 0;
  uint32_t last_seen = 0;
};

struct chat_line {
  uint32_t time = 0;
  std::string peer;         // the other side's nick
  bool outgoing = false;
  std::string text;         // "(acknowledged)" for a chat reply
};

struct client_state {
  // The newest action id the main loop has taken: a search with a lower id
  // that is not listed has been dropped, not merely not yet run.
  uint32_t last_taken_id = 0;
  // Shared with the snapshots and never changed once published: a search
  // that takes new results is copied once per tick, not at every publish.
  std::vector<std::shared_ptr<const search_record>> searches;
  std::vector<download_record> downloads;
  std::vector<push_record> pushes;
  std::vector<known_node> nodes;
  std::vector<chat_line> chat;
};
