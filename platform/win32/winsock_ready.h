// Winsock must be started before any socket call. The socket functions
// start it once for the process themselves, so code that never called
// sockets_startup (a test, a tool's helper) still gets working sockets.
#pragma once

// 0 when Winsock is started, else the WSAStartup error.
int winsock_ready();
