// The commands of kestapeer, one per file (core/peer_<command>.cpp).
#pragma once
#include <memory>

#include "tools/kestapeer/peer_options.h"
#include "tools/kestapeer/peer_session.h"

std::unique_ptr<peer_command> make_info_command();
std::unique_ptr<peer_command> make_whois_command();
std::unique_ptr<peer_command> make_msg_command();
std::unique_ptr<peer_command> make_keys_command();
std::unique_ptr<peer_command> make_search_command();  // search and browse
std::unique_ptr<peer_command> make_get_command();
std::unique_ptr<peer_command> make_push_command();

// The command object for o.command, or nullptr for an unknown one.
std::unique_ptr<peer_command> make_peer_command(const peer_options& o);
