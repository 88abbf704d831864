/*
 * Formats permission bits as octal text; a file type in higher bits is masked off.
 */
#include "platform/file_stamp.h"

#include <cstdio>

std::string mode_text(unsigned mode) {
  char t[16];
  std::snprintf(t, sizeof t, "%04o", mode & 07777);
  return t;
}
