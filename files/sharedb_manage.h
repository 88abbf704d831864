// The node's share databases over its life: opening at start-up (cache,
// then a scan), one scan slice per main tick, rescans on reload and on the
// refresh timer, and the cache save at exit. See files_context for who
// owns which database. Main thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "files/files_context.h"

// The database that answers searches, browsing and file requests, or
// nullptr. Valid until the next sharedb_* call that may replace it.
const C_ShareDB* live(const files_context& ctx);
// The database a running scan fills (live_db itself when the scan runs on
// it), or nullptr when no scan runs.
C_ShareDB* sharedb_scanning(files_context& ctx);
const C_ShareDB* sharedb_scanning(const files_context& ctx);

// Whether the live database exists and holds at least one file.
bool sharedb_ready(const files_context& ctx);
// File count, whole MiB and newest file time of the live database; all
// three left untouched when there is none.
void sharedb_totals(const files_context& ctx, uint32_t& files, uint32_t& total_mb, uint32_t& newest);
// total_mb of the live database, else of the one being scanned, else 0.
uint32_t sharedb_whois_total_mb(const files_context& ctx);

// The cache file: profile base + ".pr2".
std::string sharedb_cache_path(const files_context& ctx);
// The extension list the scan uses now: "*" unless use_extlist is set,
// then the extlist setting.
std::string sharedb_extlist_text(const files_context& ctx);

// The share roots of a databasepath text, in order, without empty entries.
std::vector<std::string> sharedb_root_list(const std::string& text);
// Why a share root cannot be listed ("" when it can), with a hint when the
// root looks like several joined by something other than ';'.
std::string sharedb_root_problem(const std::string& root);

// After the profile is loaded: the cached database (with db_save), then a
// scan (with scanonstartup and downloadflags bit 0).
void sharedb_startup(files_context& ctx);
// Starts a fresh scan of databasepath; the live database keeps answering
// when it holds files, otherwise the scan becomes live at once.
void sharedb_reinit(files_context& ctx);
// First step of every main tick: the cached-count note and one slice of
// the running scan; a finished scan becomes live. True while a scan runs.
bool sharedb_run(files_context& ctx);
// Rescan check near the end of every main tick, given sharedb_run's
// answer: a pending rescan request, else the refresh timer.
void sharedb_autorescan(files_context& ctx, bool scanning);
// A profile reload asks for a rescan (dropped if it meets a running scan).
void sharedb_request_rescan(files_context& ctx);
// The saving half of shutdown: with db_save, writes the live database to
// the cache unless its own scan is still running. A failed write is logged
// at level 3 with the file and the reason.
void sharedb_save_cache(files_context& ctx);
// Destroys both databases (the scanning one first).
void sharedb_destroy(files_context& ctx);
// sharedb_save_cache, then sharedb_destroy.
void sharedb_shutdown(files_context& ctx);
