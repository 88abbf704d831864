// kestakey: creates and manages a node's key files (random seed, private
// key, public key file) in the exact formats the server reads.
#pragma once

// Runs one command line. Output goes to standard output, messages and
// prompts to standard error. Returns the process exit status: 0 success,
// 1 failure, 2 usage error.
int kestakey_main(int argc, char** argv);
