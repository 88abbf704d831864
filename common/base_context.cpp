/*
 * Starts the node with a clean settings store that has an empty path, and turns a failed profile
 * save into one log line.
 */
#include "common/base_context.h"

#include "platform/os_error.h"

base_context::base_context(clock_source& c)
    : clock(c), log(c), settings(std::make_unique<C_Settings>(std::string(), fs)) {}

base_context::~base_context() = default;

bool base_context::save_settings() {
  if (!settings->dirty() || settings->save()) return true;
  log.write(LOG_ERROR, "cannot save the profile %s: %s", settings->path().c_str(),
            os_error_text(settings->last_error()).c_str());
  return false;
}
