// What the messaging layer remembers between messages: the GUIDs of the
// node's last ping and user search (re-sent on new links) and the key
// distribution records held back by keydistflags. Lives for the whole
// process inside msg_context; main thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "msg/keydist_record.h"

struct msg_node_state {
  bool ping_sent = false;            // a ping has been broadcast
  uint8_t last_ping_guid[16] = {};
  bool user_search_sent = false;     // a user search has been broadcast
  uint8_t last_user_search_guid[16] = {};
  uint32_t last_user_search_time = 0;  // seconds since 1970 of that broadcast

  // Records kept instead of added (keydistflags 0x02 without 0x01). Nothing
  // reads them; at most KEYDIST_HELD_MAX are kept, freed at shutdown.
  std::vector<std::unique_ptr<keydist_record>> held_key_requests;
};
