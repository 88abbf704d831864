// The program directory an installed binary is told to use: the
// environment variable KESTA_HOME. An installed program file lives in a
// shared bin/ directory, so its own directory cannot hold its state.
#pragma once
#include <string>

inline constexpr const char* KESTA_HOME_VARIABLE = "KESTA_HOME";

// KESTA_HOME with a trailing '/', or "" when it is unset or empty.
std::string kesta_home_dir();

// The directory systemd hands credentials in ($CREDENTIALS_DIRECTORY) with
// a trailing '/', or "" when unset.
std::string credentials_dir();

// The process's working directory (no trailing '/'), "" on failure; relative
// paths written into files are made absolute with it.
std::string current_directory();
