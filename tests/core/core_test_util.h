// A node in a temporary program directory, for tests of the core.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/node.h"
#include "platform/clock.h"

struct temp_node {
  explicit temp_node(const std::string& tag) {
    dir = std::filesystem::temp_directory_path() /
          ("kesta_core_" + tag + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    n = std::make_unique<node>(clock);
    n->program_dir = dir.string() + "/";
    n->ini_path = n->program_dir + "kestasrv.ini";
    n->profile_base = n->program_dir + "default";
    n->log.close();
    n->log.sink = [this](int, const std::string& l) { lines.push_back(l); };
  }
  ~temp_node() {
    n.reset();
    std::filesystem::remove_all(dir);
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
  std::filesystem::path dir;
  std::unique_ptr<node> n;
  std::vector<std::string> lines;
};
