// The console's answers, made from a snapshot on the HTTP side: the status
// as JSON and as Prometheus text.
#pragma once
#include <string>

#include "console/snapshot.h"

// The lower-case name of a message type ("chat", ...), or "0x%02x".
std::string message_type_name(uint32_t type);

std::string status_json(const console_snapshot& s);
std::string status_metrics(const console_snapshot& s);

// The console's client side, from the snapshot's client_state.
std::string search_json(const search_record& s);
std::string downloads_json(const client_state& c);
std::string nodes_json(const client_state& c, uint32_t now);
std::string chat_json(const client_state& c);
std::string pushes_json(const client_state& c);
