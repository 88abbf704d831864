// Paths the node derives from its own program file: the program directory
// (with trailing '/'), the INI file of the random seed and the profile base.
#pragma once
#include <string>

// The characters that separate the parts of a local path.
#ifdef _WIN32
inline constexpr const char* PATH_SEPARATORS = "\\/";
#else
inline constexpr const char* PATH_SEPARATORS = "/";
#endif

// Whether path names a place without reference to a working folder: a
// leading '/' on Linux; on Windows a drive with a separator (C:\x), a
// network path (\\host\share) or a leading separator.
bool is_absolute_path(const std::string& path);

// Real path of the running program (realpath of /proc/self/exe); empty on failure.
std::string program_path();

// Pure derivations from a given program path, for tests and callers alike.
// Directory of path including its trailing '/' ("" when path has no '/').
std::string dir_of_path(const std::string& path);
// path with the extension after the last '.' of its file name replaced by
// "ini" ("kestasrv.exe" -> "kestasrv.ini"); a name without '.' (the usual
// Linux case) gets ".ini" appended ("kestasrv" -> "kestasrv.ini").
std::string ini_path_for(const std::string& program);
// dir_of_path(program) + "default".
std::string profile_base_for(const std::string& program);

// The same three for the running program.
std::string program_dir();
std::string program_ini_path();
std::string program_profile_base();
