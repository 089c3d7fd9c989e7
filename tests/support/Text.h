#pragma once
// Reading text the programs under test wrote, and looking into it: helpers shared by the tests of
// every layer.

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Everything the file holds, byte for byte; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace testsupport
