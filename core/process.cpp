#include "core/process.h"

#include <cstdio>
#include <cstring>

#include "core/node.h"
#include "core/texts.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace {

void log_usage(node& n) {
  with_notice_text([&](const char* notice) {
    n.log.write(1,
                "%s\n%s\n\nUsage: kestasrv <-i> | -d <logfile>\n\t -L print license\n\t -i interactive "
                "mode\n\t -d daemon mode (on linux this will put kestasrv in the background)\n\n\tkestasrv.ini "
                "must to be present on Windows\n\tthe config is default.pr0 to default.pr4\n",
                KESTA_VERSION_BANNER, notice);
  });
}

}  // namespace

int kestasrv_main(int argc, char** argv, const std::function<void(node&)>& attach) {
  system_clock_source clock;
  node n(clock);

  std::string exe = program_path();
  n.program_dir = dir_of_path(exe);
  n.ini_path = ini_path_for(exe);
  n.profile_base = n.program_dir;

  n.log.threshold = 1;
  n.log.use_stderr();

  const char* first = argc > 1 ? argv[1] : "";
  if (std::strcmp(first, "-L") == 0) {
    with_licence_text([](const char* text) { std::fprintf(stderr, "\n\n%s\n", text); });
    n.shut_down = true;
    return 1;
  }
  if (std::strcmp(first, "-i") == 0) {
    n.log.write(1, "Interactive!");
  } else if (std::strcmp(first, "-d") == 0 && argc == 3) {
    n.log.write(1, "Forking DAEMON!");
    // A log file that cannot be opened silences the log; start-up goes on.
    (void)n.log.open_file(argv[2]);
    n.log.write(1, "DAEMON!");
  } else {
    log_usage(n);
    n.shut_down = true;
    return 1;
  }

  (void)install_signal_handlers();

  int status = 0;
  if (node_startup(n, status)) {
    if (attach) attach(n);
    main_loop(n);
  }
  if (status != 0) return status;
  node_shutdown(n);
  return 0;
}
