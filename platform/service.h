// The system's service manager, where it is one the program must talk to
// (Windows' service control manager). On Linux systemd runs the server as a
// plain process, and these calls report ENOSYS.
#pragma once
#include <functional>
#include <string>

// The name the service is registered under.
inline constexpr const char* SERVICE_NAME = "kestasrv";

// Whether this system has such a manager (Windows).
bool have_service_manager();

// What a service run needs from the program: body runs the server and
// returns its exit status; it calls the report_running it is handed once
// start-up is done.
using service_body = std::function<int(const std::function<void()>& report_running)>;

// Hands the calling thread to the service manager, which runs body on a
// thread of its own. Stop and shut-down raise the exit flag and a parameter
// change the reload flag of platform/signals.h, as the console events do.
// Returns body's status once the service has stopped, or -1 with error set
// (the process was not started as a service, or there is no such manager).
int run_as_service(const service_body& body, int& error);

// Registers "program" args as a service started at boot, restarted by the
// service manager when it crashes or ends with a failure status. Returns 0
// or an os_error_text code.
[[nodiscard]] int install_service(const std::string& program, const std::string& args);
// Stops the service when it runs (waiting up to 10 s) and removes it.
[[nodiscard]] int remove_service();
