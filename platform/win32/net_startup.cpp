#include "platform/net_startup.h"

#include <winsock2.h>

int sockets_startup() {
  WSADATA data;
  // Version 2.0, as the node has always asked for.
  return WSAStartup(MAKEWORD(2, 0), &data);
}

// Winsock counts starts and clean-ups; the socket code holds one start of
// its own for the whole process, so an extra clean-up unloads nothing.
void sockets_shutdown() { (void)WSACleanup(); }
