// What the Windows service tests ask of the service manager beyond what
// Wine's sc.exe offers:
//   service_control paramchange NAME   send a parameter change
//   service_control failure NAME       print the recovery settings, one line
// Exit status 0, 1 with the system's error on standard error, or 3 when this
// system keeps no recovery settings (Wine).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "service_control: %s: error %lu\n", what, static_cast<unsigned long>(GetLastError()));
  return 1;
}

const char* action_name(SC_ACTION_TYPE type) {
  switch (type) {
    case SC_ACTION_NONE:
      return "none";
    case SC_ACTION_RESTART:
      return "restart";
    case SC_ACTION_REBOOT:
      return "reboot";
    case SC_ACTION_RUN_COMMAND:
      return "command";
    default:
      return "?";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: service_control paramchange|failure NAME\n");
    return 2;
  }
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return fail("OpenSCManager");
  SC_HANDLE service = OpenServiceA(manager, argv[2], SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_CONFIG);
  if (!service) return fail("OpenService");
  if (std::strcmp(argv[1], "paramchange") == 0) {
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_PARAMCHANGE, &status)) return fail("ControlService");
    return 0;
  }
  if (std::strcmp(argv[1], "failure") == 0) {
    DWORD need = 0;
    (void)QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &need);
    if (need == 0 && GetLastError() == ERROR_INVALID_LEVEL) return 3;
    if (need == 0) return fail("QueryServiceConfig2 size");
    std::vector<BYTE> buf(need);
    if (!QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), need, &need))
      return fail("QueryServiceConfig2");
    const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(buf.data());
    std::printf("reset %lu", static_cast<unsigned long>(actions->dwResetPeriod));
    for (DWORD i = 0; i < actions->cActions; i++)
      std::printf(" %s/%lu", action_name(actions->lpsaActions[i].Type),
                  static_cast<unsigned long>(actions->lpsaActions[i].Delay));
    std::printf("\n");
    return 0;
  }
  std::fprintf(stderr, "service_control: unknown command %s\n", argv[1]);
  return 2;
}
