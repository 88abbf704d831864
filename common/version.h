// The version banner the node shows in its log and in its who-is answer.
#pragma once

inline constexpr const char* KESTA_VERSION_BANNER = "KESTA Server v1.5 beta2 (build 407)";
