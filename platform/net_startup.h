// Start and stop of the sockets layer. On Linux there is nothing to load;
// starting only makes a write to a closed socket return an error instead of
// killing the process with SIGPIPE.
#pragma once

// Returns 0 on success, else an errno value.
[[nodiscard]] int sockets_startup();
// Undoes sockets_startup (nothing to undo on Linux); safe to call twice.
void sockets_shutdown();
