//===- FSTWriterFiles.h - The files of one FST writer ----------*- C++ -*-===//
//
// GTKWave's FST writer library removes whatever its path names before it
// creates its file, keeps a side file beside it and scratch files in the
// temporary directory, and checks the result of none of its writes. Its
// file operations are routed here (FSTWriterConfig.h): the trace file is
// opened and claimed by the runtime before the library runs (TraceFile),
// only the side file's name may ever be removed, scratch files go to
// $TMPDIR (else /tmp) without a name, every descriptor is close-on-exec so
// that no program the host starts inherits one, and the first failed
// operation on any of the files of a writer is reported to that writer's
// owner. What the library would print becomes a debug line of the owner.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_FSTWRITERFILES_H
#define QUORV_TAV_RUNTIME_FSTWRITERFILES_H

#include "support/IntrusiveList.h"
#include "support/ThreadSafety.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorv::tav::runtime::impl {

class FSTWriterFiles {
public:
  /// Called with the errno value of a failed operation, from the thread
  /// that met it; may be called more than once.
  using FailureHandler = void (*)(void *context, int error);

  /// The library's first open of `path` gets a stream on a duplicate of
  /// `traceFd`, the descriptor of the trace file opened at that path, which
  /// stays the caller's.
  /// With `debug`, what the library would print on a standard stream is a
  /// debug line; without it, nothing.
  FSTWriterFiles(const std::string &path, int traceFd, FailureHandler onFailure,
                 void *context, bool debug);
  /// Forgets every file of the writer.
  ~FSTWriterFiles();
  FSTWriterFiles(const FSTWriterFiles &) = delete;
  FSTWriterFiles &operator=(const FSTWriterFiles &) = delete;

  /// The errno value of the first open of the writer's files that failed,
  /// 0 if none did: the reason a writer could not be made, which the
  /// library's later calls (a removal, a close) would overwrite in errno.
  int openError() const { return firstOpenError; }

  /// In a forked child, with no other thread and the lock of all writers'
  /// files held by the fork handler: empties the buffers of every stream of
  /// every writer without writing them, whatever its trace is doing, so that
  /// neither closing nor the child's exit writes the parent's data into the
  /// parent's trace and scratch files, at the parent's offsets.
  static void discardAllBufferedInChild() NO_THREAD_SAFETY_ANALYSIS;

  /// While it lives, the files the writer library opens on this thread
  /// belong to `files`, and so do failures on files known to no writer.
  class Scope {
  public:
    explicit Scope(FSTWriterFiles &files);
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

  private:
    FSTWriterFiles *previous;
  };

  /// The library is inside a call on this writer on the calling thread (its
  /// Scope is the innermost): a failure there left the writer in the middle
  /// of an operation. Any thread; takes no lock.
  bool isInUseOnThisThread() const;

  /// The lock of all writers' files, held across fork() so that a child
  /// never inherits it held by a thread it does not have.
  static void lockAll() NO_THREAD_SAFETY_ANALYSIS;
  static void unlockAll() NO_THREAD_SAFETY_ANALYSIS;

  // The operations of FSTWriterConfig.h, on behalf of the library.
  static FILE *open(const char *path, const char *mode);
  static FILE *openScratch();
  static int remove(const char *path);
  static void *map(void *address, size_t length, int protection, int flags,
                   int fd, off_t offset);
  static void libraryMessage(const char *format, va_list arguments);
  /// A failed operation on `file`, with errno as the call left it: the
  /// error is kept with the file and reported.
  static void failed(FILE *file) EXCLUDES(filesMutex);
  static void failedDescriptor(int fd) EXCLUDES(filesMutex);
  /// The stream's error flag is set at its close: reports the error kept
  /// with the file when its operation failed (errno has been overwritten
  /// since), or 0 if none was kept.
  static void failedBeforeClose(FILE *file) EXCLUDES(filesMutex);
  static void forget(FILE *file) EXCLUDES(filesMutex);

private:
  /// One of the writer's streams, and the errno value of the first of its
  /// operations that failed (0: none).
  struct OpenFile {
    FILE *file;
    int error;
  };

  FILE *openSideFile();
  /// A stream on `fd`, kept among the writer's files; closes `fd` if none
  /// can be made.
  FILE *adopt(int fd, const char *mode) EXCLUDES(filesMutex);
  void noteOpenFailure(int error);
  void report(int error);
  /// The writer of the first file for which `holds` is true, or else the
  /// writer whose Scope the current thread is in; null if neither.
  template <typename Holds>
  static FSTWriterFiles *ownerOf(Holds holds) REQUIRES(filesMutex);
  /// Keeps `error` with `file`, unless an earlier one is kept, and reports
  /// it to the file's writer (or the writer of the current Scope).
  static void failedWith(FILE *file, int error) EXCLUDES(filesMutex);

  /// The lock of all writers' files: the list of writers and each one's
  /// streams.
  static Mutex filesMutex;
  static IntrusiveList<FSTWriterFiles> writersGlobal GUARDED_BY(filesMutex);

  std::string path;
  std::string sidePath;
  FailureHandler onFailure;
  void *context;
  // The trace file's descriptor until the library has its stream.
  int traceFd;
  bool debug;
  // The owner's thread only: the first failed open.
  int firstOpenError = 0;

  std::vector<OpenFile> files GUARDED_BY(filesMutex);
  // Reached only through the list of writers, which filesMutex guards.
  IntrusiveListLinks<FSTWriterFiles> listLinks;
  friend class IntrusiveList<FSTWriterFiles>;
};

} // namespace quorv::tav::runtime::impl

#endif
