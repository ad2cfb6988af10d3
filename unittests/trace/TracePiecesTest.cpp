//===- TracePiecesTest.cpp - Names and the keep count of trace pieces -----===//

#include "trace/TracePieces.h"
#include "ScratchDirectory.h"

#include "gtest/gtest.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>

using namespace quorv::test;
using namespace quorv::tav::runtime::impl;

namespace {

TEST(TracePieces, NumberGoesBeforeTheLastExtension) {
  const std::pair<const char *, const char *> cases[] = {
      {"counter_0.vcd", "counter_0.7.vcd"},
      {"/run/a.b.fst", "/run/a.b.7.fst"},
      {"trace", "trace.7"},
      {"out.d/trace", "out.d/trace.7"},
      {"dir/.vcd", "dir/.vcd.7"},
      {"trace.", "trace.7."},
      {"", ".7"}};
  for (const auto &[path, piece] : cases)
    EXPECT_EQ(numberedPiecePath(path, 7), piece) << path;
}

std::set<std::string> filesIn(const std::string &directory) {
  std::set<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(directory))
    files.insert(entry.path().string());
  return files;
}

TraceFile::Identity written(const std::string &path) {
  std::ofstream(path) << "piece";
  struct stat status;
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return {path, true, status.st_dev, status.st_ino};
}

// Only the numbered pieces count and go, oldest first, and only while
// their path still names the file written: one replaced since, or a
// symlink put in its place, stays.
TEST(TracePieces, KeepRemovesOnlyTheOldestNumberedFilesWritten) {
  ScratchDirectory dir;
  std::string base = dir.file("t.vcd");
  TracePieces pieces;
  pieces.setPath(base);
  pieces.setSplit(1, 2);
  EXPECT_EQ(pieces.firstPath(), dir.file("t.1.vcd"));
  EXPECT_EQ(pieces.currentPath(), dir.file("t.1.vcd"));
  // Completes the piece being written, and goes on in the next numbered
  // one or in `named`.
  auto complete = [&](const char *named = nullptr) {
    pieces.completed(written(pieces.currentPath()), 0, false);
    pieces.began(named ? dir.file(named) : pieces.nextNumberedPath(), !named,
                 0);
  };
  complete();
  complete("named.vcd");
  complete();
  EXPECT_EQ(pieces.currentPath(), dir.file("t.3.vcd"));
  // t.1 went once t.2 and t.3 were complete; named.vcd stays.
  complete();
  EXPECT_EQ(filesIn(dir.path),
            (std::set<std::string>{dir.file("t.2.vcd"), dir.file("t.3.vcd"),
                                   dir.file("named.vcd")}));
  // Replaced, and put behind a symlink: neither is removed.
  // The new file is made before the old one goes, so it cannot be given
  // the old one's inode number again.
  written(dir.file("t.2.new"));
  std::filesystem::rename(dir.file("t.2.new"), dir.file("t.2.vcd"));
  std::filesystem::rename(dir.file("t.3.vcd"), dir.file("target"));
  std::filesystem::create_symlink(dir.file("target"), dir.file("t.3.vcd"));
  complete();
  complete();
  EXPECT_EQ(filesIn(dir.path),
            (std::set<std::string>{dir.file("t.2.vcd"), dir.file("t.3.vcd"),
                                   dir.file("t.4.vcd"), dir.file("t.5.vcd"),
                                   dir.file("target"), dir.file("named.vcd")}));
}

} // namespace
