// Wiring of pushed files into the dispatcher's hooks and the transfer step:
// the upload request's gate, the start of a download, the matching of file
// replies to downloads, and the downloads half of the transfer step.
#pragma once
#include <cstdint>
#include <string>

struct files_context;
struct uploadrequest;

enum : int32_t {
  ACCEPT_UPLOADS_HOLD = 0x02,       // accept_uploads: keep requests instead of starting them
  ACCEPT_UPLOADS_KEEP_DIRS = 0x04,  // accept_uploads: keep the directories of a safe name
  UPLOADS_HELD_MAX = 256,           // held requests kept at most; later ones are dropped
};

// Whether a peer's name for a pushed file is unsafe as it stands: it
// begins with "..", '/' or '\', or contains ':', "../" or "..\".
[[nodiscard]] bool upload_name_unsafe(const std::string& name);

// Starts receiving a pushed file: logs "Receiving file: %s(%s) from %s" at
// level 5 and, when downloadpath is set, hands it to begin_download
// (files/download_start.h), which appends the download to ctx.downloads (a
// failed one too; it ends at its first tick) or refuses it for the limits
// on running downloads. path is the accepted (possibly shortened) name,
// key the pushing node's client id in upper-case hex, ':' and the
// request's file id, link the serial of the link the request came by.
void start_download(files_context& ctx, const uploadrequest& req, const std::string& path, const std::string& key,
                    uint64_t link);

// Fills ctx.msg.upload_request (the dispatcher has already checked
// accept_uploads bit 0x01): decodes the request, checks that it names this
// node by client id hex or nick (ignoring case), shortens or refuses an
// unsafe name ("got upload request that was invalid", level 4), holds it
// with accept_uploads 0x02 (at most UPLOADS_HELD_MAX), else starts the
// download. Fills
// ctx.msg.file_reply: the reply goes to the first running download whose
// newest request has the message's GUID.
void install_download_handlers(files_context& ctx);

// The downloads half of the transfer step: ticks every download in order;
// one that reports its end is shown to ctx.download_ending (when set), then
// destroyed and removed, and the walk goes on with the next. Then the
// waiting fetches that have a slot now start.
void downloads_step(files_context& ctx);
