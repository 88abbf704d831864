// The console as a daemon on Linux sees it: a "message box" becomes one line
// on standard error, and the key password is read from standard input with
// echo off when that is a terminal.
#pragma once
#include <cstddef>

// Writes "<caption>: <text>" to standard error as one line (a trailing line
// feed of text is not doubled).
void message_box(const char* caption, const char* text);
// True when standard input is a terminal.
bool stdin_is_terminal();
// True when standard error is a terminal (progress bars instead of lines).
bool stderr_is_terminal();
// Reads one line of at most size-1 characters from standard input into buf
// (always terminated); one trailing line feed (and a carriage return before
// it) is removed; the rest of a longer line is discarded. When echo_off is
// set and stdin is a terminal, echo is switched off for the read and then
// restored. False at end of input with nothing read, or on error (buf "").
bool read_password_line(char* buf, size_t size, bool echo_off = true);
