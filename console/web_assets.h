// The console's page files (console/web/), built into the binary by a
// CMake step, so the server needs no files beside it and the page cannot
// drift from the server that speaks to it.
#pragma once
#include <cstddef>
#include <string>

struct web_asset {
  const char* path;  // "/index.html"
  const char* type;  // the Content-Type
  const char* data;
  size_t size;
};

extern const web_asset WEB_ASSETS[];
extern const size_t WEB_ASSET_COUNT;

// The asset at path, or null.
inline const web_asset* web_asset_at(const std::string& path) {
  for (size_t i = 0; i < WEB_ASSET_COUNT; i++)
    if (path == WEB_ASSETS[i].path) return &WEB_ASSETS[i];
  return nullptr;
}
