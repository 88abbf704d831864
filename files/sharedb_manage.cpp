/*
 * Keeps the node's share databases going from start-up to shutdown, with all state held in
 * files_context. live_db answers readers, while a scan fills either scan_db or, when the live one
 * is missing or has no files, a new database put straight into live_db and marked by scan_on_live.
 * sharedb_run advances the scan by one slice a tick and settles the result, and its answer goes to
 * sharedb_autorescan, which starts the next scan on request or by timer. Shutdown saves the live
 * database before both are destroyed.
 */
#include "files/sharedb_manage.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/dir.h"
#include "platform/os_error.h"

namespace {

// Every line of the database's life is informational.
constexpr int DB_LOG_LEVEL = LOG_INFORM;

// A missing database and an empty one count the same: neither has answers worth keeping while a
// scan runs, so either may be replaced at once.
bool holds_files(const std::unique_ptr<C_ShareDB>& db) { return db && db->file_count() > 0; }

// The scan passes over roots it cannot list without a word; the operator
// learns of them here, at the default log level.
void report_share_roots(files_context& ctx, const std::string& roots) {
  const std::vector<std::string> list = sharedb_root_list(roots);
  if (list.empty()) ctx.log.write(LOG_CRITICAL, "No share folders: databasepath is empty (folders are separated by ';')");
  for (const std::string& root : list) {
    const std::string why = sharedb_root_problem(root);
    if (!why.empty()) ctx.log.write(LOG_CRITICAL, "Share folder %s cannot be read: %s", root.c_str(), why.c_str());
  }
}

// A new database already walking the share roots.
std::unique_ptr<C_ShareDB> new_scan_db(files_context& ctx) {
  auto db = std::make_unique<C_ShareDB>();
  // The list has to be in place before the first scan step, because a new database has an empty
  // one and extension_accepted then refuses every extension. Settings are read afresh here, so a
  // changed list or root takes effect with the next scan.
  db->set_extlist(sharedb_extlist_text(ctx).c_str());
  const std::string roots = ctx.settings->get_string("databasepath", "");
  report_share_roots(ctx, roots);
  db->start_scan(roots.c_str());
  return db;
}

void start_rescan(files_context& ctx) {
  // Zero means "not armed": the first timer check after this scan ends sets a new deadline.
  ctx.next_rescan = 0;
  ctx.log.write(DB_LOG_LEVEL, "DB: initiating autorescan of files");
  auto db = new_scan_db(ctx);
  if (!holds_files(ctx.live_db)) {
    ctx.log.write(DB_LOG_LEVEL, "DB: making scanning db live");
    ctx.live_db = std::move(db);
    ctx.scan_on_live = true;
  } else {
    ctx.scan_db = std::move(db);
  }
}

}  // namespace

const C_ShareDB* live(const files_context& ctx) { return ctx.live_db.get(); }

C_ShareDB* sharedb_scanning(files_context& ctx) {
  // The flag decides first. The code here sets either scan_on_live or scan_db for a scan, not
  // both, so a null result means that no scan is waiting to be stepped or settled.
  if (ctx.scan_on_live) return ctx.live_db.get();
  return ctx.scan_db.get();
}

const C_ShareDB* sharedb_scanning(const files_context& ctx) {
  if (ctx.scan_on_live) return ctx.live_db.get();
  return ctx.scan_db.get();
}

bool sharedb_ready(const files_context& ctx) { return holds_files(ctx.live_db); }

void sharedb_totals(const files_context& ctx, uint32_t& files, uint32_t& total_mb, uint32_t& newest) {
  const C_ShareDB* db = live(ctx);
  if (!db) return;
  files = uint32_t(db->file_count());
  total_mb = db->total_mb();
  newest = uint32_t(db->newest_mtime());
}

uint32_t sharedb_whois_total_mb(const files_context& ctx) {
  const C_ShareDB* db = live(ctx);
  if (!db) db = sharedb_scanning(ctx);
  return db ? db->total_mb() : 0;
}

std::string sharedb_cache_path(const files_context& ctx) { return ctx.profile_base + ".pr2"; }

std::string sharedb_extlist_text(const files_context& ctx) {
  if (ctx.settings->get_int("use_extlist", 0) == 0) return "*";
  return ctx.settings->get_string("extlist", "ppt;doc;xls;txt;zip;");
}

// Splits at ';' and drops empty pieces: "/a;;/b;" gives "/a" and "/b". After a final ';' the last
// pass starts at text.size(), where substr yields an empty string instead of throwing.
std::vector<std::string> sharedb_root_list(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(';', start);
    std::string root = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!root.empty()) out.push_back(std::move(root));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Opening the directory is itself the test. The separator hint is added only after a failed open,
// so a readable folder with a comma or colon in its name raises no complaint, while an unreadable
// "/a,/b" gets the hint.
std::string sharedb_root_problem(const std::string& root) {
  dir_enum d;
  const int e = d.open(root);
  if (e == 0) return std::string();
  const bool looks_joined = root.find_first_of(",:") != std::string::npos;
  return os_error_text(e) + (looks_joined ? " (databasepath entries are separated by ';')" : "");
}

void sharedb_startup(files_context& ctx) {
  if (ctx.settings->get_int("db_save", 1) != 0) {
    ctx.live_db = std::make_unique<C_ShareDB>();
    ctx.live_db->set_extlist(sharedb_extlist_text(ctx).c_str());
    // A missing or damaged cache leaves the database empty; the scan fills it.
    (void)ctx.live_db->load(sharedb_cache_path(ctx));
    ctx.cached_note = true;
  }
  // The cache has to be loaded first: if it holds files, the scan goes into scan_db and can take
  // over the ids and metadata of unchanged files.
  if (ctx.settings->get_int("scanonstartup", 1) != 0 && (ctx.prof.downloadflags & 1) != 0) sharedb_reinit(ctx);
}

void sharedb_reinit(files_context& ctx) {
  ctx.log.write(DB_LOG_LEVEL, "DB: reinitializing database");
  if (ctx.scan_db) {
    ctx.log.write(DB_LOG_LEVEL, "DB: deleting temp db");
    ctx.scan_db.reset();
  }
  auto db = new_scan_db(ctx);
  if (holds_files(ctx.live_db)) {
    // A scan that was filling the live database stops where it is; the new
    // one replaces it when done.
    if (ctx.scan_on_live) ctx.live_db->stop_scan();
    // Left set, the flag would make sharedb_run step the stopped live database and take its idle
    // answer for a finished scan.
    ctx.scan_on_live = false;
    ctx.scan_db = std::move(db);
    return;
  }
  if (ctx.live_db) ctx.log.write(DB_LOG_LEVEL, "DB: making scanning db live");
  ctx.live_db = std::move(db);
  ctx.scan_on_live = true;
}

bool sharedb_run(files_context& ctx) {
  if (ctx.cached_note) {
    ctx.cached_note = false;
    if (ctx.live_db) {
      char text[48];
      std::snprintf(text, sizeof text, "%d files (cached)", int(ctx.live_db->file_count()));
      ctx.log.write(DB_LOG_LEVEL, "DB: %s", text);
    }
  }
  C_ShareDB* scan = sharedb_scanning(ctx);
  if (!scan) return false;
  // Ids and metadata carry over from the database the scan will replace.
  const C_ShareDB* old = (ctx.scan_on_live || !holds_files(ctx.live_db)) ? nullptr : ctx.live_db.get();
  // The step that ends a scan still returns the file count, so completion is seen one call later.
  // A scan that finds nothing returns 0 on its last step, which still counts as running, and -1 on
  // the next.
  if (scan->scan_step(ctx.clock, SHAREDB_SCAN_BUDGET_MS, old) != SHAREDB_SCAN_IDLE) return true;

  ctx.log.write(DB_LOG_LEVEL, "DB: Scanned %d", int(scan->file_count()));
  ctx.scan_finished_at = ctx.clock.now_seconds();
  if (!ctx.first_scan_reported) {
    ctx.first_scan_reported = true;
    ctx.log.write(LOG_CRITICAL, "Sharing %d file%s in %d folder%s", int(scan->file_count()),
                  scan->file_count() == 1 ? "" : "s", int(scan->dir_count()), scan->dir_count() == 1 ? "" : "s");
  }
  if (ctx.scan_on_live) {
    ctx.log.write(DB_LOG_LEVEL, "DB: removing temp database reference, scanning done");
    ctx.scan_on_live = false;
  } else {
    ctx.log.write(DB_LOG_LEVEL, "DB: replacing old database with temp database");
    // The move frees the old database, so pointers got earlier from live() or find_file are dead
    // after it. It also leaves scan_db null, which is how sharedb_scanning reports that no scan
    // remains.
    ctx.live_db = std::move(ctx.scan_db);
  }
  return false;
}

void sharedb_autorescan(files_context& ctx, bool scanning) {
  // The second test catches a scan started after sharedb_run gave its answer, for example by
  // sharedb_reinit within the same tick.
  const bool running = scanning || sharedb_scanning(ctx) != nullptr;
  if (ctx.rescan_requested) {
    ctx.rescan_requested = false;
    if (!running) start_rescan(ctx);
    return;
  }
  if (ctx.prof.dorefresh == 0 || running) return;
  const uint32_t now = ctx.clock.now_seconds();
  // An unarmed timer (0) passes this check and is armed below. With refreshint 300 and now at
  // 1000, the deadline becomes 1000 + 300 * 60 = 19000, and the first check after that second
  // starts the rescan.
  if (now <= ctx.next_rescan) return;
  if (ctx.next_rescan == 0) {
    // The first check after a scan arms the timer, so rescans come
    // refreshint minutes after the previous one ended.
    int64_t minutes = ctx.settings->get_int("refreshint", 300);
    ctx.next_rescan = uint32_t(int64_t(now) + minutes * 60);
  } else {
    start_rescan(ctx);
  }
}

void sharedb_request_rescan(files_context& ctx) { ctx.rescan_requested = true; }

void sharedb_save_cache(files_context& ctx) {
  if (ctx.settings->get_int("db_save", 1) == 0) return;
  // A database still being filled is never saved: it lacks what the walk
  // has not reached yet.
  if (!ctx.live_db || ctx.live_db->scanning()) return;
  const std::string path = sharedb_cache_path(ctx);
  int e = ctx.live_db->save(path, *ctx.fs);
  if (e) ctx.log.write(LOG_ERROR, "Cannot write the share cache %s: %s", path.c_str(), os_error_text(e).c_str());
}

void sharedb_destroy(files_context& ctx) {
  // The scanning database goes first because its scan matches against live_db, which must not
  // change while that scan runs.
  ctx.scan_db.reset();
  ctx.live_db.reset();
  ctx.scan_on_live = false;
}

void sharedb_shutdown(files_context& ctx) {
  sharedb_save_cache(ctx);
  sharedb_destroy(ctx);
}
