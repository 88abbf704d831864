/*
 * Hands the command line to kestakey_main and returns its result as the exit status.
 */
#include "tools/kestakey/keytool.h"

int main(int argc, char** argv) { return kestakey_main(argc, argv); }
