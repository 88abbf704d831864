// What one client of the web console may cost: the size of a request's
// head and body, how long it may take to arrive, how long a connection may
// sit idle, and how many connections an address and everyone together may
// hold. Each connection has a thread of its own, so these bound the threads too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct http_limits {
  size_t line_max = 8192;           // the request line or one header line, CRLF included
  size_t header_lines_max = 100;
  size_t head_max = 32 * 1024;      // request line and headers together
  size_t body_max = 64 * 1024;      // as sent: a chunked body counts with its framing
  // A request that carries the console's token in its Authorization header
  // may send more: the pieces of a file from the browser. Anyone else still
  // gets body_max, so the larger bound costs nothing to a stranger.
  std::string token;                // empty: no request gets the larger bound
  size_t authorised_body_max = 1024 * 1024;
  uint32_t request_ms = 10000;      // head and body, from the request's first byte
  uint32_t idle_ms = 2000;          // a connection with no request under way
  uint32_t write_ms = 10000;        // to send one answer
  size_t connections_max = 64;
  size_t per_address_max = 16;
  size_t requests_per_connection = 100;
  // How often a waiting thread looks at the clock and the stop flag
  // besides waking on its socket.
  uint32_t wait_slice_ms = 250;
};
