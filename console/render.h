// The console's answers, made from a snapshot on the HTTP side: the status
// as JSON and as Prometheus text.
#pragma once
#include <string>

#include "console/snapshot.h"

// The lower-case name of a message type ("chat", ...), or "0x%02x".
std::string message_type_name(uint32_t type);

std::string status_json(const console_snapshot& s);
std::string status_metrics(const console_snapshot& s);
