#include "core/process.h"

int main(int argc, char** argv) { return kestasrv_main(argc, argv); }
