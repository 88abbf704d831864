// The shared-files layer's part of a node's context.
#pragma once
#include "msg/msg_context.h"

struct files_context : msg_context {
  explicit files_context(clock_source& c) : msg_context(c) {}
  ~files_context() override = default;
};
