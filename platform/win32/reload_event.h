// The value g_reload_signal holds for a reload request on Windows, which has
// no SIGHUP: the interrupt key and a service's parameter change store it.
#pragma once

inline constexpr int RELOAD_EVENT = 1;
