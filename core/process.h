// The process entry: paths, command line, start-up, main loop, shutdown.
#pragma once

#include <functional>

struct node;

// The file in the program directory whose lock says a server runs there.
inline constexpr const char* PROGRAM_DIR_LOCK_FILE = "kestasrv.lock";

// attach, when given, runs once start-up succeeded and before the main loop:
// what is built above the node (the web console) hooks itself in there.
int kestasrv_main(int argc, char** argv, const std::function<void(node&)>& attach = {});
