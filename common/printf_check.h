// Compile-time checking of printf-style arguments, in one place. MinGW's
// default format is Microsoft's, which lacks %zu; the build there uses the
// C99 printf family (__USE_MINGW_ANSI_STDIO) and checks against it.
#pragma once

#if defined(__MINGW32__)
#define KESTA_PRINTF(fmt_index, first_arg) __attribute__((format(gnu_printf, fmt_index, first_arg)))
#elif defined(__GNUC__) || defined(__clang__)
#define KESTA_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define KESTA_PRINTF(fmt_index, first_arg)
#endif
