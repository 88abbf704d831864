// Operating-system error codes as the platform layer hands them out: the
// plain errno value (0 = success), plus its text for a log line.
#pragma once
#include <string>

// The system's text for an errno value, e.g. "Connection refused".
std::string os_error_text(int code);
