#include "console/web_console.h"
#include "core/process.h"

int main(int argc, char** argv) { return kestasrv_main(argc, argv, attach_web_console); }
