/*
 * Turns the command line into one peer_command and has a peer_session run it; the session's status
 * becomes the exit status.
 */
#include "tools/kestapeer/peer_tool.h"

#include <cstdio>

#include "tools/kestapeer/peer_commands.h"
#include "tools/kestapeer/peer_options.h"
#include "tools/kestapeer/peer_session.h"
#include "platform/clock.h"
#include "platform/paths.h"

std::unique_ptr<peer_command> make_peer_command(const peer_options& o) {
  const std::string& c = o.command;
  if (c == "info") return make_info_command();
  if (c == "whois") return make_whois_command();
  if (c == "msg") return make_msg_command();
  // No factory takes the options; a command can tell search from browse through the session's
  // opts().
  if (c == "search" || c == "browse") return make_search_command();
  if (c == "get") return make_get_command();
  if (c == "push") return make_push_command();
  if (c == "keys") return make_keys_command();
  return nullptr;
}

int kestapeer_main(int argc, char** argv) {
  peer_options o;
  int r = peer_parse(argc, argv, o);
  if (r != PEER_OK) return r;
  // Tested before the empty command, so help without a command goes to stdout with PEER_OK.
  if (o.help) {
    const char* help = o.command.empty() ? peer_usage() : peer_command_help(o.command);
    std::fputs(help, stdout);
    return PEER_OK;
  }
  if (o.command.empty()) {
    std::fputs(peer_usage(), stderr);
    return PEER_USAGE;
  }
  if (o.dir.empty()) {
    // Stored in o because the session reads its node folder there.
    o.dir = program_dir();
    if (o.dir.empty()) {
      peer_error("cannot find the folder of the kestapeer program; name one with --dir DIR");
      return PEER_FAIL;
    }
  }
  std::unique_ptr<peer_command> cmd = make_peer_command(o);
  // The session keeps references to clock and o, so both must outlive it.
  system_clock_source clock;
  peer_session session(clock, o, stdout, stderr);
  return session.run(*cmd);
}
