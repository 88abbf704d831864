#include "platform/net_startup.h"

#include <errno.h>
#include <signal.h>

int sockets_startup() {
  // A peer that closes while we send would otherwise kill the process;
  // with SIGPIPE ignored the send reports EPIPE and only that link closes.
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) return errno;
  return 0;
}

void sockets_shutdown() {}
