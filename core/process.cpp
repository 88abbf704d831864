/*
 * Turns the command line into a running server and its exit code. kestasrv_main settles the paths,
 * picks the log target from the first argument, takes the directory lock, and then hands the node
 * to node_startup, the optional attach callback, main_loop and node_shutdown. Exits before
 * start-up set shut_down, so that the node's destructor does not tear down what was never set up.
 */
#include "core/process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/node.h"
#include "core/texts.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/home_dir.h"
#include "platform/os_error.h"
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
  // An installed program is told where its files are; the seed file keeps
  // the program's own name.
  const std::string home = kesta_home_dir();
  if (!home.empty()) {
    // Cutting off the program directory leaves the bare file name: /opt/k/x.ini with home /data/
    // becomes /data/x.ini. Both directories must end in a separator, since names are appended to
    // them directly.
    n.ini_path = home + n.ini_path.substr(n.program_dir.size());
    n.program_dir = home;
  }
  n.profile_base = n.program_dir;

  n.log.threshold = 1;
  n.log.use_stderr();

  // Without arguments this is an empty text, which matches no option and ends in the usage lines,
  // as does -d without exactly one log path.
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
    // A daemon without its log would run on unseen: say so where the
    // operator is still looking and stop.
    if (!n.log.open_file(argv[2])) {
      // Saved before the log calls below, which may change errno.
      const int e = errno;
      n.log.use_stderr();
      n.log.write(1, "cannot open the log file %s: %s; exiting", argv[2],
                  std::strlen(argv[2]) > LOG_PATH_MAX ? "path too long" : os_error_text(e).c_str());
      n.shut_down = true;
      return 1;
    }
    n.log.write(1, "DAEMON!");
  } else {
    log_usage(n);
    n.shut_down = true;
    return 1;
  }

  (void)install_signal_handlers();
  if (!home.empty()) n.log.write(1, "program directory %s (from %s)", home.c_str(), KESTA_HOME_VARIABLE);

  // Two servers in one folder would renew one seed and write one profile
  // and cache over each other.
  file_lock lock;
  // The lock object lives until this function returns, so the directory stays locked while
  // node_shutdown writes its last files.
  const std::string lock_path = n.program_dir + PROGRAM_DIR_LOCK_FILE;
  if (int e = lock.acquire(lock_path); e != 0) {
    if (e == EWOULDBLOCK)
      n.log.write(1, "another kestasrv is running in %s (it holds %s); exiting", n.program_dir.c_str(),
                  lock_path.c_str());
    else
      n.log.write(1, "cannot lock %s: %s; exiting", lock_path.c_str(), os_error_text(e).c_str());
    n.shut_down = true;
    return 1;
  }

  int status = 0;
  if (node_startup(n, status)) {
    if (attach) attach(n);
    main_loop(n);
  }
  // A non-zero status comes from a failed socket layer, where node_startup has already wiped the
  // keys and marked the node as shut down. A missing seed leaves 0 and still goes through
  // node_shutdown.
  if (status != 0) return status;
  node_shutdown(n);
  return 0;
}
