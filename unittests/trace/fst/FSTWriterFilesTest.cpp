//===- FSTWriterFilesTest.cpp - The FST writer library's own calls --------===//
//
// What the writer library's calls turn into when they go through our
// wrappers (FSTWriterConfig.h): its messages are debug lines of the writer
// or nothing, its mappings never fail in a way it would have to check, and
// an allocation that fails is the runtime's fatal error.
//
//===----------------------------------------------------------------------===//

#include "trace/fst/FSTWriterFiles.h"
#include "ChildProcess.h"
#include "ScratchDirectory.h"

#include "gtest/gtest.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace quorv::test;
using quorv::tav::runtime::impl::FSTWriterFiles;

// The library's side of the wrappers, as its C sources call them.
extern "C" {
int quorvFstFprintf(FILE *file, const char *format, ...);
void quorvFstPerror(const char *text);
void *quorvFstMmap(void *address, size_t length, int protection, int flags,
                   int fd, off_t offset);
void *quorvFstMalloc(size_t size);
void *quorvFstCalloc(size_t count, size_t size);
void *quorvFstRealloc(void *memory, size_t size);
FILE *quorvFstFopen(const char *path, const char *mode);
size_t quorvFstFwrite(const void *data, size_t size, size_t count, FILE *file);
int quorvFstFclose(FILE *file);

// A size the sanitizers refuse must come back as null, as it does from the
// C library, not end the test in their report.
const char *__asan_default_options() { return "allocator_may_return_null=1"; }
const char *__tsan_default_options() { return "allocator_may_return_null=1"; }
}

namespace {

struct Failures {
  static void record(void *context, int error) {
    static_cast<Failures *>(context)->errors.push_back(error);
  }
  std::vector<int> errors;
};

/// What the library prints, for a writer with and without `debug`, and
/// outside every writer.
TEST(FSTWriterFiles, LibraryMessagesAreDebugLinesOrNothing) {
  auto print = [] {
    quorvFstFprintf(stderr, "fstMmap() assigned to %s failed: errno: %d\n",
                    "tmem", 22);
    errno = EINVAL;
    quorvFstPerror("Why");
    quorvFstFprintf(stdout, "two\nlines\n");
  };
  ChildResult result = runInChild([&] {
    for (bool debug : {true, false}) {
      FSTWriterFiles files("/nonexistent/t.fst", -1, nullptr, nullptr, debug);
      FSTWriterFiles::Scope scope(files);
      print();
    }
    print();
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "[TavRuntime] FST writer library: fstMmap() assigned to tmem "
            "failed: errno: 22\n"
            "[TavRuntime] FST writer library: Why: Invalid argument\n"
            "[TavRuntime] FST writer library: two\n"
            "[TavRuntime] FST writer library: lines\n");
}

// The library uses what a mapping hands back unchecked: one it cannot have
// is a copy in memory of what the file holds, and the failure goes to the
// writer of the file, which reports its trace incomplete.
TEST(FSTWriterFiles, MappingsAlwaysHandBackMemory) {
  struct Case {
    const char *name;
    /// Bytes the file holds, mapped as `length` bytes.
    size_t fileBytes, length;
    /// A pipe instead of a file, which mmap refuses to share.
    bool pipe;
    /// The error reported, 0 for none.
    int error;
  };
  const Case cases[] = {
      {"whole file", 8192, 8192, false, 0},
      {"file shorter than the mapping", 100, 8192, false, EFBIG},
      {"no bytes", 0, 0, false, 0},
      {"pipe", 0, 4096, true, EACCES},
  };
  ScratchDirectory dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Failures failures;
    FSTWriterFiles files(dir.file("t.fst"), -1, Failures::record, &failures,
                         false);
    FSTWriterFiles::Scope scope(files);
    std::string bytes(c.fileBytes, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = char('a' + i % 26);
    int fd, other = -1;
    if (c.pipe) {
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      fd = ends[0];
      other = ends[1];
    } else {
      fd = ::open(dir.file(c.name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void *mapped = quorvFstMmap(nullptr, c.length, PROT_READ | PROT_WRITE,
                                MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    ASSERT_NE(mapped, nullptr);
    std::string expected = bytes + std::string(c.length - bytes.size(), '\0');
    EXPECT_TRUE(std::memcmp(mapped, expected.data(), c.length) == 0);
    EXPECT_EQ(failures.errors,
              c.error ? std::vector<int>{c.error} : std::vector<int>{});
    if (c.length)
      ::munmap(mapped, c.length);
    ::close(fd);
    if (other >= 0)
      ::close(other);
  }
}

// A stream whose error flag is still set at its close reports the error of
// the operation that failed, not what errno has come to hold since: the
// library's own calls in between overwrite it.
TEST(FSTWriterFiles, CloseReportsTheErrorOfTheFailedWrite) {
  struct Case {
    const char *name;
    /// The write goes through the wrapper, which keeps its error; else
    /// around it, as a call the library never looks at.
    bool wrapped;
    const char *errors;
  };
  const Case cases[] = {
      // Once when it fails and again at the close, both the file's own.
      {"wrapped write", true, "27 27 "},
      // Nothing is known of it: reported as unknown, never as ENOENT.
      {"unwrapped write", false, "0 "},
  };
  ScratchDirectory dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string(c.name) + ".fst");
    ChildResult result = runInChild([&] {
      // The file may hold 100 bytes: the write of 4096 fails with EFBIG.
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {100, 100};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      Failures failures;
      {
        FSTWriterFiles files(path, fd, Failures::record, &failures, false);
        FSTWriterFiles::Scope scope(files);
        FILE *file = quorvFstFopen(path.c_str(), "wb");
        std::string bytes(4096, 'x');
        if (c.wrapped)
          quorvFstFwrite(bytes.data(), 1, bytes.size(), file);
        else
          std::fwrite(bytes.data(), 1, bytes.size(), file);
        errno = ENOENT;
        quorvFstFclose(file);
      }
      for (int error : failures.errors)
        std::printf("%d ", error);
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, c.errors);
  }
}

// Allocations of the library that fail never hand it a null pointer.
TEST(FSTWriterFilesDeathTest, AllocationThatFailsIsTheFatalError) {
  // The last line; a sanitizer may warn before it.
  const char *fatal = "\\[TavRuntime\\] Internal Error: Out of memory\n$";
  EXPECT_DEATH(quorvFstMalloc(SIZE_MAX), fatal);
  EXPECT_DEATH(quorvFstCalloc(SIZE_MAX / 2, 4), fatal);
  EXPECT_DEATH(quorvFstRealloc(nullptr, SIZE_MAX), fatal);
  // What may be null is not a failure.
  void *nothing = quorvFstRealloc(quorvFstMalloc(16), 0);
  std::free(nothing);
}

} // namespace
