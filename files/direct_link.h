// The address this node offers a transfer peer for a direct link, the same
// for a file request it sends and a file reply it serves.
#pragma once
#include <cstdint>

struct files_context;

// The listener's port with, as forceip_dynip_mo says, the local address of
// the first link (0) or the external address (1, 2). False when the node
// does not route, does not listen, has no link or knows no address.
bool direct_link_address(files_context& ctx, uint32_t& ip, uint16_t& port);
