// The shared-files layer's part of a node's context.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "files/download_start.h"
#include "files/file_digest.h"
#include "files/sharedb.h"
#include "files/upload_request.h"
#include "files/xfer_recv.h"
#include "files/xfer_send.h"
#include "msg/msg_context.h"

struct files_context : msg_context {
  explicit files_context(clock_source& c) : msg_context(c) {}
  ~files_context() override = default;

  // Share databases. Every database has exactly one owner:
  //  - live_db answers searches, browsing and file requests;
  //  - scan_db is a database being filled by a scan apart from live_db,
  //    which keeps answering until the scan ends and scan_db replaces it;
  //  - scan_on_live says the running scan fills live_db itself (there was
  //    nothing to answer with, so files appear as they are found); scan_db
  //    is then empty.
  // scan_db and scan_on_live are never set together: at most one scan runs.
  // Read them through live() and sharedb_scanning() (files/sharedb_manage.h).
  // scan_db is declared last so it goes first at destruction.
  std::unique_ptr<C_ShareDB> live_db;
  std::unique_ptr<C_ShareDB> scan_db;
  bool scan_on_live = false;
  // The cached file count is logged on the first tick after start-up.
  bool cached_note = false;
  // The share totals are logged once, when the first scan ends.
  bool first_scan_reported = false;
  // A profile reload asks for a rescan at the next rescan check.
  bool rescan_requested = false;
  // When the periodic rescan is due, seconds since 1970; 0 = not armed.
  uint32_t next_rescan = 0;
  // When the newest scan ended, seconds since 1970; 0 = none ended yet.
  uint32_t scan_finished_at = 0;

  // Running uploads in creation order; each is closed when removed.
  std::vector<std::unique_ptr<xfer_send>> uploads;
  // Counts transfer steps; picks which upload gets the first chunk.
  uint32_t upload_rotation = 0;
  // Files offered by full path outside the share database, by file id
  // (FILE_ID_FULLPATH_BASE and up). The server never fills it.
  std::map<int32_t, std::string> fullpath_files;

  // Running downloads in creation order, each started by begin_download
  // (files/download_start.h); destroying one finishes its target and state
  // files.
  std::vector<std::unique_ptr<xfer_recv>> downloads;
  // Fetches waiting for a slot, in the order they came (at most
  // DOWNLOADS_WAITING_MAX).
  std::vector<waiting_download> waiting_downloads;
  // The newest ticket handed out by begin_download.
  uint32_t download_tickets = 0;
  // A slot may have come free: the next transfer step looks at the waiting
  // fetches. It looks anyway once the tick in milliseconds passes
  // download_recheck_ms.
  bool download_slot_freed = false;
  uint32_t download_recheck_ms = 0;
  // Called with a download that has ended, just before the transfer step
  // destroys it, so a tool can read how it ended (a digest finished in a
  // tick, not on a reply). Empty in a server without the web console.
  std::function<void(const xfer_recv&)> download_ending;
  // Upload requests held by accept_uploads 0x02; never started, freed at
  // shutdown. At most UPLOADS_HELD_MAX (files/download_hooks.h).
  std::vector<std::unique_ptr<uploadrequest>> held_upload_requests;
  // The first request dropped for a full list is logged, the rest are not.
  bool held_full_logged = false;

  // The time that whole-file digests of uploads and downloads may take.
  digest_budget digest_time;
};
