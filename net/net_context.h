// The links layer's part of a node's context.
#pragma once
#include "crypto/crypto_context.h"

struct net_context : crypto_context {
  explicit net_context(clock_source& c) : crypto_context(c) {}
  ~net_context() override = default;
};
