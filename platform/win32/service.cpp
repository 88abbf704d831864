#include "platform/service.h"

#include <signal.h>
#include <windows.h>

#include <mutex>

#include "platform/signals.h"
#include "platform/win32/console_events.h"
#include "platform/win32/reload_event.h"
#include "platform/win32/win_error.h"

namespace {

// How long the service manager is told a stop may take: the 4.5 s a console
// close grants the main loop to shut down in order.
constexpr DWORD STOP_WAIT_HINT_MS = 4500;
constexpr DWORD START_WAIT_HINT_MS = 30000;

struct service_run {
  const service_body* body = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex lock;  // the control handler's thread and the service's thread both report
  SERVICE_STATUS status{};
  int result = -1;
};

// The dispatcher calls service_main without a context: the one run of this
// process is reached through this pointer, set before the dispatcher starts.
service_run* g_service_run = nullptr;

void report(service_run& run, DWORD state, DWORD wait_hint = 0, int exit_status = 0) {
  std::lock_guard<std::mutex> hold(run.lock);
  run.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  run.status.dwCurrentState = state;
  // Stop and parameter change only while running: before that the node
  // has no loop to see the flags, after it there is nothing left to stop.
  run.status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE : 0;
  run.status.dwWaitHint = wait_hint;
  run.status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : run.status.dwCheckPoint + 1;
  // A failure status counts as a failure for the recovery settings.
  run.status.dwWin32ExitCode = exit_status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  run.status.dwServiceSpecificExitCode = DWORD(exit_status);
  (void)SetServiceStatus(run.handle, &run.status);
}

DWORD WINAPI on_control(DWORD control, DWORD, LPVOID, LPVOID context) {
  service_run& run = *static_cast<service_run*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(run, SERVICE_STOP_PENDING, STOP_WAIT_HINT_MS);
      // What Ctrl+Break raises: the main loop ends the run in order.
      g_exit_signal.store(SIGINT);
      return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
      g_reload_signal.store(RELOAD_EVENT);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD, LPSTR*) {
  service_run& run = *g_service_run;
  run.handle = RegisterServiceCtrlHandlerExA(SERVICE_NAME, on_control, &run);
  if (!run.handle) return;
  report(run, SERVICE_START_PENDING, START_WAIT_HINT_MS);
  run.result = (*run.body)([&run] { report(run, SERVICE_RUNNING); });
  report(run, SERVICE_STOPPED, 0, run.result);
}

struct sc_handle {
  SC_HANDLE h;
  explicit sc_handle(SC_HANDLE handle) : h(handle) {}
  sc_handle(const sc_handle&) = delete;
  sc_handle& operator=(const sc_handle&) = delete;
  ~sc_handle() {
    if (h) (void)CloseServiceHandle(h);
  }
};

}  // namespace

bool have_service_manager() { return true; }

int run_as_service(const service_body& body, int& error) {
  service_run run;
  run.body = &body;
  g_service_run = &run;
  // Otherwise the first user to log off would end the service's run.
  leave_session_events_to_service_manager(true);
  char name[16];
  lstrcpynA(name, SERVICE_NAME, sizeof name);
  SERVICE_TABLE_ENTRYA table[] = {{name, service_main}, {nullptr, nullptr}};
  const BOOL dispatched = StartServiceCtrlDispatcherA(table);
  error = dispatched ? 0 : last_win32_errno();
  g_service_run = nullptr;
  leave_session_events_to_service_manager(false);
  return dispatched ? run.result : -1;
}

int install_service(const std::string& program, const std::string& args) {
  sc_handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager.h) return last_win32_errno();
  const std::string command = "\"" + program + "\" " + args;
  sc_handle service(CreateServiceA(manager.h, SERVICE_NAME, "kestasrv mesh server", SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                   command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service.h) return last_win32_errno();

  char text[] = "Server node of a private encrypted mesh";
  SERVICE_DESCRIPTIONA description{text};
  (void)ChangeServiceConfig2A(service.h, SERVICE_CONFIG_DESCRIPTION, &description);
  // Restarted 5 s after a crash, twice at once and then each minute; the
  // count starts over after a day without failure.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSA failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = sizeof actions / sizeof actions[0];
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2A(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    const int e = last_win32_errno();
    (void)DeleteService(service.h);
    return e;
  }
  // A run that ends with a failure status is restarted too, as systemd's
  // Restart=on-failure does; a missing seed ends with 0 and stays stopped.
  SERVICE_FAILURE_ACTIONS_FLAG on_failure_status{TRUE};
  (void)ChangeServiceConfig2A(service.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_failure_status);
  return 0;
}

int remove_service() {
  sc_handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager.h) return last_win32_errno();
  sc_handle service(OpenServiceA(manager.h, SERVICE_NAME, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service.h) return last_win32_errno();
  SERVICE_STATUS status{};
  if (QueryServiceStatus(service.h, &status) && status.dwCurrentState != SERVICE_STOPPED) {
    (void)ControlService(service.h, SERVICE_CONTROL_STOP, &status);
    for (int i = 0; i < 100 && status.dwCurrentState != SERVICE_STOPPED; i++) {
      Sleep(100);
      if (!QueryServiceStatus(service.h, &status)) break;
    }
  }
  if (!DeleteService(service.h)) return last_win32_errno();
  return 0;
}
