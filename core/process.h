// The process entry: paths, command line, start-up, main loop, shutdown.
#pragma once

// The file in the program directory whose lock says a server runs there.
inline constexpr const char* PROGRAM_DIR_LOCK_FILE = "kestasrv.lock";

int kestasrv_main(int argc, char** argv);
