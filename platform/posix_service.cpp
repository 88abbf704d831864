/*
 * Reports that no service manager exists; the operations return ENOSYS, and body is never run.
 */
#include <cerrno>

#include "platform/service.h"

bool have_service_manager() { return false; }

int run_as_service(const service_body&, int& error) {
  error = ENOSYS;
  return -1;
}

int install_service(const std::string&, const std::string&) { return ENOSYS; }

int remove_service() { return ENOSYS; }
