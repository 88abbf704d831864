// What the browser is told about a served file: its Content-Type from the
// name's extension, whether the page may show or play it in place, and
// the Content-Disposition that names it.
#pragma once
#include <string>

struct file_type {
  const char* mime;
  // Audio, video or a picture the browser shows itself. Nothing that could
  // run script (HTML, SVG, ...) is ever served for viewing.
  bool viewable;
};

file_type file_type_of(const std::string& name);

// `attachment` (save) or `inline` (play, show), with the name both as a
// plain quoted string (unsafe characters replaced) and UTF-8 encoded.
std::string content_disposition(const std::string& name, bool attachment);

// Whether text names a file a link may be made for: "fetch/ID" or "share/ID".
bool file_link_target(const std::string& text);
