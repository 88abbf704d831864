// kestapeer: a short-lived node of the mesh that links to one server, runs
// one command (info, whois, msg, search, browse, get, push, keys) and exits.
#pragma once

// Runs one command line. Results go to standard output; reasons, prompts
// and progress to standard error. Returns the process exit status:
// PEER_OK (0), PEER_FAIL (1) or PEER_USAGE (2), see core/peer_options.h.
int kestapeer_main(int argc, char** argv);
