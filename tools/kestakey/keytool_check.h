// kestakey check: looks a program directory over as the server would use
// it, without running the server.
#pragma once
#include <string>

// Checks dir (with a trailing '/'): seed, private key with the configured
// password source, public keys, profile values, share and download
// folders, the port, and the modes of the secret files. Prints one line per
// problem on standard output; KEYTOOL_OK when there is none, else KEYTOOL_FAIL.
int keytool_check(const std::string& dir);
