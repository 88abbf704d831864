/*
 * Asks the kernel how much disk space and how many descriptors remain, handing results back
 * through reference parameters.
 */
#include "platform/resources.h"

#include <dirent.h>
#include <errno.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <climits>

int free_space(const std::string& dir, uint64_t& bytes) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return errno;
  // Blocks are counted in f_frsize units, so 1000 blocks of 4096 bytes give 4096000.
  bytes = uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
  return 0;
}

int descriptor_usage(int32_t& limit, int32_t& in_use) {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return errno;
  limit = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > rlim_t(INT32_MAX) ? INT32_MAX : int32_t(rl.rlim_cur);
  // limit is already stored by now, so a failure here leaves only in_use unset.
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return errno ? errno : ENOENT;
  int32_t n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') n++;
  ::closedir(d);
  in_use = n - 1;  // the listing's own descriptor
  return 0;
}
