/*
 * Hands the command line to kestapeer_main and exits with its result.
 */
#include "tools/kestapeer/peer_tool.h"

int main(int argc, char** argv) { return kestapeer_main(argc, argv); }
