// The messaging layer's part of a node's context.
#pragma once
#include "net/net_context.h"

struct msg_context : net_context {
  explicit msg_context(clock_source& c) : net_context(c) {}
  ~msg_context() override = default;
};
