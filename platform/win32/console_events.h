// The console events of a Windows process, as the server acts on them (the
// handler install_signal_handlers registers).
#pragma once
#include <windows.h>

// Returns whether the event was handled; see the README's console table.
BOOL WINAPI on_console_event(DWORD event);
// A service gets the log-off event of every session that ends, and its
// shut-down comes from the service manager: with true, both are ignored
// instead of ending the run.
void leave_session_events_to_service_manager(bool leave);
