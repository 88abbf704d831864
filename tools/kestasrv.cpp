/*
 * Hands the command line to kestasrv_main, adding attach_web_console when KESTA_WEB_CONSOLE is
 * defined.
 */
#include "core/process.h"
#ifdef KESTA_WEB_CONSOLE
#include "console/web_console.h"
#endif

int main(int argc, char** argv) {
#ifdef KESTA_WEB_CONSOLE
  return kestasrv_main(argc, argv, attach_web_console);
#else
  return kestasrv_main(argc, argv);
#endif
}
