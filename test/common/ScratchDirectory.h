//===- ScratchDirectory.h - A temporary directory for one test -*- C++ -*-===//

#ifndef QUORV_TAV_TEST_SCRATCHDIRECTORY_H
#define QUORV_TAV_TEST_SCRATCHDIRECTORY_H

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorv::test {

/// A fresh empty directory under /tmp, removed with everything in it when
/// the object goes.
class ScratchDirectory {
public:
  ScratchDirectory() {
    char pattern[] = "/tmp/tav-test-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~ScratchDirectory() { std::filesystem::remove_all(path); }
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &operator=(const ScratchDirectory &) = delete;

  std::string file(const std::string &name) const { return path + "/" + name; }

  std::string path;
};

} // namespace quorv::test

#endif
