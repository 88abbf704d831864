// The one way into a download, for a pushed file and for a fetch this
// node's own operator asked for (the web console, kestapeer get): the
// limits a start keeps, the fetches that wait for a free slot, and the
// lookups of a download by the ticket its start handed out. No other code
// creates an xfer_recv. Main thread only.
//
// The limits, each counting the downloads running now:
//  - recv_maxdl in all (0 or less: none);
//  - recv_maxdl_host from one sending node, by the client id of the key;
//  - for a pushed file also recv_maxdl_host per link the upload requests
//    came by, since the client id a request names is not authenticated;
//  - enough free descriptors to keep the reserve for links.
// recv_maxsize and the free space are the download's own checks
// (xfer_recv), on the offered size at the start and on the size the first
// header announces.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct files_context;
struct uploadrequest;
class xfer_recv;

enum : int32_t {
  // Descriptors a download start leaves free beyond the incoming-link
  // limit and the pending links: the listener, outgoing links, the log,
  // the share scan and the cache saves.
  DOWNLOAD_FD_SPARE = 32,
};
// Fetches kept waiting at most; a fetch beyond them is refused.
inline constexpr size_t DOWNLOADS_WAITING_MAX = 1000;
// How often waiting fetches look again for a slot when nothing freed one
// (the descriptors in use and the limits can change unseen).
inline constexpr uint32_t DOWNLOADS_RECHECK_MS = 1000;

enum class download_kind : uint8_t {
  pushed,  // an accepted upload request: refused, and logged, while no slot is free
  fetch,   // asked for on this node: waits until a slot is free
};

struct download_order {
  download_kind kind = download_kind::fetch;
  // The sending node's client id as 32 upper-case hex digits, ':' and
  // the file id in decimal.
  std::string key;
  // The file's name at the sender, possibly with directories.
  std::string path;
  // The download folder.
  std::string dir;
  // A pushed file: its upload request (announced size and nick). Read
  // during begin_download only; a fetch has none.
  const uploadrequest* offer = nullptr;
  // A pushed file: queue::serial() of the link its request came by.
  uint64_t link = 0;
};

enum class download_outcome : uint8_t {
  started,  // in ctx.downloads (possibly ended at once: see its result)
  queued,   // a fetch waiting for a slot
  refused,  // nothing was created; the log says why
};

struct download_ticket {
  uint32_t id = 0;  // names the download from now on; 0 when refused
  download_outcome outcome = download_outcome::refused;
};

// A fetch that waits for a slot, in ctx.waiting_downloads.
struct waiting_download {
  uint32_t ticket = 0;
  download_order order;
  bool noted = false;  // the reason it waits was logged
};

// Starts a download, or (a fetch) queues it until a slot is free, when the
// next transfer step that finds one starts it, in the order the fetches
// came. A pushed file without a slot is refused with a level-4 line
// ("File Recv: NAME from NICK: refused, ..."), level 3 for descriptors.
download_ticket begin_download(files_context& ctx, const download_order& order);

// The running download of a ticket; null while it waits or once it is gone.
xfer_recv* find_download(files_context& ctx, uint32_t ticket);
// Whether the ticket's fetch is still waiting for a slot.
bool download_waiting(const files_context& ctx, uint32_t ticket);
// Drops a waiting fetch, or destroys a running download (its state file
// stays, so a later start resumes). False when the ticket names neither.
bool cancel_download(files_context& ctx, uint32_t ticket);

// Starts the waiting fetches that have a slot now. The transfer step calls
// it when a download ended or DOWNLOADS_RECHECK_MS passed.
void start_waiting_downloads(files_context& ctx);
