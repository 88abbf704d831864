#include "platform/win32/winsock_ready.h"

#include <winsock2.h>

int winsock_ready() {
  // Started once, never cleaned up: the process's exit does that.
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}
