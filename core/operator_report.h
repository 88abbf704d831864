// The lines that tell an operator what the server made of its set-up: odd
// profile values, the listener, secrets others can read, and public keys
// changed on the disk while it runs. All at level 2, so the default log
// shows them.
#pragma once

struct node;

// The profile's problems, one line each (unknown keys that look like no
// known one at level 4). Raises the threshold to 2 for them when loglevel
// itself is the problem, since it may have silenced the log.
void report_profile_problems(node& n);
// Where the node listens, or why it does not.
void report_listener(node& n);
// A keypass in a profile that others may read.
void report_exposed_keypass(node& n);
// About once a second: reloads the public keys when default.pr3 changed
// since the node last read or wrote it.
void watch_public_keys(node& n);
