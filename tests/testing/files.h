#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vendelorbix::testing {

/// The whole content of a file, byte for byte; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace vendelorbix::testing
