// A node in a temporary program directory, for tests of the core.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/node.h"
#include "platform/clock.h"
#include "tests/platform/temp_dir.h"

struct temp_node {
  temp_node() {
    n = std::make_unique<node>(clock);
    n->program_dir = dir.path() + "/";
    n->ini_path = n->program_dir + "kestasrv.ini";
    n->profile_base = n->program_dir + "default";
    n->log.close();
    n->log.sink = [this](int, const std::string& l) { lines.push_back(l); };
  }
  void write_profile(const std::string& body) {
    std::ofstream(n->profile_base + ".pr0") << "[profile]\n" << body;
  }
  std::string read_profile() {
    std::ifstream f(n->profile_base + ".pr0");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool logged(const std::string& text) const {
    for (auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  manual_clock clock;
  temp_dir dir;  // before n, so the node's files close before it goes
  std::unique_ptr<node> n;
  std::vector<std::string> lines;
};
