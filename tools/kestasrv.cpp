#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/process.h"
#include "platform/home_dir.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/service.h"
#ifdef KESTA_WEB_CONSOLE
#include "console/web_console.h"
#endif

namespace {

// A service has no terminal: its log goes to this file in the program
// folder, as -d would write it.
constexpr const char* SERVICE_LOG_FILE = "kestasrv.log";

void attach_above_node([[maybe_unused]] node& n) {
#ifdef KESTA_WEB_CONSOLE
  attach_web_console(n);
#endif
}

int run_service(char* program) {
  int error = 0;
  const int status = run_as_service(
      [program](const std::function<void()>& report_running) {
        std::string dir = kesta_home_dir();
        if (dir.empty()) dir = program_dir();
        std::string log = dir + SERVICE_LOG_FILE;
        char daemon_switch[] = "-d";
        char* args[] = {program, daemon_switch, log.data(), nullptr};
        return kestasrv_main(3, args, [&](node& n) {
          attach_above_node(n);
          report_running();
        });
      },
      error);
  if (status >= 0) return status;
  std::fprintf(stderr, "kestasrv: --service runs only when the service manager starts it (sc start %s): %s\n",
               SERVICE_NAME, os_error_text(error).c_str());
  return 1;
}

// --install-service, --remove-service: 0, 1 on failure, -1 when this system
// has no service manager to talk to.
int manage_service(const char* what) {
  const bool install = std::strcmp(what, "--install-service") == 0;
  const int e = install ? install_service(program_path(), "--service") : remove_service();
  if (e == ENOSYS) return -1;
  if (e != 0) {
    std::fprintf(stderr, "kestasrv: %s: %s\n", what, os_error_text(e).c_str());
    return 1;
  }
  std::printf(install ? "service %s registered (start it: sc start %s)\n" : "service %s removed\n", SERVICE_NAME,
              SERVICE_NAME);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* first = argc == 2 ? argv[1] : "";
  if (std::strcmp(first, "--service") == 0) {
    // Without a service manager the switch is unknown, as it always was.
    if (have_service_manager()) return run_service(argv[0]);
  }
  if (std::strcmp(first, "--install-service") == 0 || std::strcmp(first, "--remove-service") == 0) {
    if (int rc = manage_service(first); rc >= 0) return rc;
  }
  return kestasrv_main(argc, argv, attach_above_node);
}
