//===- TraceFile.h - One trace's file: open, claim, failures ----*- C++ -*-===//
//
// A trace file is opened without being emptied, identified by its device and
// inode, claimed for its encoder, and only then, by the writer once nothing
// else of its setup can fail, cut back: so a path that another instance of
// the process writes is refused without a byte of it changed, and a trace
// that cannot be made leaves an existing file as it was. One writer per
// regular file: FIFOs and devices are not claimed (a FIFO is how a viewer
// reads a live VCD file).
//
// On ext4 the writes of a trace reserve the file's space ahead of them
// (fallocate, keeping the size): the kernel then allocates its blocks in
// large pieces instead of page by page in every write, which makes writing
// a quarter faster. The size stays the data's, so a size limit counts data
// alone, and every end that closes the file cuts what is reserved past the
// data off again. On tmpfs a reservation only adds to the writing (its
// pages are allocated and zeroed all the same); FIFOs and devices have
// nothing to reserve.
//
// The file's state for the host's status call (not yet opened, open failed,
// open, a write failed) is kept here too, and the first failed write is
// reported once, from whichever thread meets it; after it `write` writes
// nothing more, so a file written through it keeps the trace up to
// somewhere before that write.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TRACE_TRACEFILE_H
#define QUORV_TAV_TRACE_TRACEFILE_H

#include "support/IntrusiveList.h"

#include "llvm/ADT/StringRef.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace quorv::tav::runtime::impl {

class TraceFile {
public:
  /// What a trace path may name.
  enum class Accepts {
    /// Whatever opens for writing: a regular file, a FIFO (the open waits
    /// for its reader), a character device.
    AnythingWritable,
    /// Only a regular file the process may write, following symlinks;
    /// anything else is refused before it is opened (opening a device or a
    /// FIFO can itself have effects) and stays as it was.
    RegularFilesOnly,
  };

  /// What became of the file, as the simulation thread sees it.
  struct Status {
    enum Phase { NotStarted, OpenFailed, Open } phase;
    bool writeFailed;
    /// errno of the failed open or of the first failed write; 0 if unknown.
    int error;
  };

  /// The file a path named while a trace wrote it; device and inode of a
  /// regular file only.
  struct Identity {
    std::string path;
    bool isRegular = false;
    dev_t device = 0;
    ino_t inode = 0;
  };

  TraceFile() = default;
  /// Closes the descriptor and releases the claim; writes and reports
  /// nothing.
  ~TraceFile();
  TraceFile(const TraceFile &) = delete;
  TraceFile &operator=(const TraceFile &) = delete;

  /// The ID of the instance that owns the trace, for the messages of the
  /// other instances that are refused its file.
  void setOwnerID(uint64_t id) { ownerID = id; }

  /// Simulation thread. Opens `path` for writing, creating a missing file,
  /// without changing an existing one, and claims a regular file for this
  /// trace. `format` ("VCD", "FST") names the file in messages. On failure
  /// prints the warning, records the failed open and returns false: the
  /// path names nothing `accepts` takes or cannot be opened ("Unable to
  /// open ..."), or another live trace of the process has claimed the file
  /// ("... is already being written by instance ID N ...").
  bool open(const std::string &path, llvm::StringRef format, Accepts accepts);
  /// Worker thread, for a trace in pieces: opens and claims `path` as `open`
  /// does; then closes the open file, reporting a failure as a failed write,
  /// and writes to the new one from here on, its identity in `closed`. The
  /// new file is not cut back yet (`truncate`). On failure prints one error
  /// line, the trace going on in the open file, and returns false: so does a
  /// path that names the open file itself. With `nameLater`, a regular file
  /// that does not exist yet is made without a name, which `giveName`
  /// gives it: so the name appears only once the file before is complete.
  /// Worker thread: takes only the claims' lock, held for moments; never
  /// waits for the simulation thread.
  bool moveTo(const std::string &path, Accepts accepts, Identity &closed,
              bool nameLater = false);
  /// Worker thread, after `moveTo` with `nameLater`: links the new file to
  /// its path. Should the path name a file by then, that file is opened as
  /// `moveTo` opens one and written instead. A failure is a failed write.
  void giveName();
  /// Simulation thread (the worker, for the piece after a `moveTo`), once
  /// the writer can no longer fail to be made: cuts a regular file back to
  /// what was written through its descriptor or a duplicate of it (nothing,
  /// unless a stream on a duplicate has written out part of what it holds);
  /// one that holds no more than that, a new or empty file, is not touched.
  /// A failure is reported as a failed write.
  void truncate();
  /// Simulation thread, before the first write: lets the writes reserve
  /// space ahead of them, on a regular file of a file system where that
  /// pays, never past `limit` bytes of the file.
  void reserveAhead(std::optional<uint64_t> limit);
  /// Cuts the space reserved past the data off; any end of the file but a
  /// forked child's. Writes nothing, reports nothing.
  void releaseReservation();
  /// Simulation thread, when the writer could not be made after `open`:
  /// closes the file, removes it if `open` created it and the path still
  /// names it, and reports the failed open with `error` (errno, 0 if none
  /// is known) as `open` does.
  void abandon(int error);

  /// Writes all `size` bytes at `data`; on the worker thread, whose signal
  /// mask blocks SIGPIPE. False, reporting the first failure, if the write
  /// fails or an earlier one did.
  bool write(const char *data, size_t size) {
    if (writeFailed.load(std::memory_order_relaxed))
      return false;
    return writeAll(data, size) == 0;
  }
  /// `write` on the simulation thread: SIGPIPE is blocked around it, and one
  /// that the write raised by meeting a FIFO without a reader is taken
  /// before the host's signal mask is restored, unless one was pending
  /// already. The failure is reported as any other.
  bool writeOnSimulationThread(const char *data, size_t size);
  /// Begins writing the whole file anew. A regular file is written as a new
  /// file beside it, which `commitWhole` renames over it, so that a reader
  /// never sees half a file (where no file can be made beside it, it is cut
  /// back and written in place); anything else takes the bytes as they
  /// come. False after a failed write, or when the file cannot be begun,
  /// which is reported as a failed write.
  /// Worker, the ending thread or the fatal path: takes no lock and
  /// allocates nothing.
  bool beginWhole();
  /// Puts the file begun by `beginWhole` in the old one's place: renames it
  /// over the old one, whose claim it takes over; or removes it, leaving the
  /// old file as it was, when a write to it failed.
  /// Worker or the ending thread: takes the claims' lock for a moment.
  /// Fatal path, when `beforeAbort`: the claim is left to the old file,
  /// since the failing thread may hold the claims' lock.
  void commitWhole(bool beforeAbort);
  /// A file begun by `beginWhole` is being written beside the old one: a
  /// failed write leaves the old one as it was. Any thread.
  bool isWritingWhole() const { return replacedDescriptor.load() >= 0; }

  /// Closes the file, reporting a failure as a failed write, and releases
  /// the claim. Does nothing if the file is not open.
  void close();
  /// In a forked child, where the file is the parent's: closes the
  /// descriptor and releases the claim, without a write or a report.
  /// Forked child, with no other thread: takes only the claims' lock, which
  /// the fork handlers left free.
  void leave();

  /// Releases the claim, if any: another instance may open the file.
  void release();
  /// For a trace that ends before it started (its worker could not be
  /// started): the status says the open failed, with `error` as its reason.
  void recordOpenFailure(int error) { openError = error; }
  /// Before `open`: a failed write leaves the file empty (its writer cuts it
  /// back to nothing at its close), which the error line says instead of
  /// calling the trace incomplete; unless it fails while a whole file is
  /// written beside the old one, which it leaves as it was.
  void emptyOnWriteFailure() { emptiedOnFailure = true; }
  /// Records that writing the file failed and prints its one error line the
  /// first time; any thread may call it, and later calls change nothing.
  /// `error` is the errno value of the failure, 0 if none is known.
  /// Worker, simulation thread or the fatal path: takes no lock, so it may
  /// run while the failing thread holds any.
  void reportWriteFailure(int error);

  bool isOpen() const { return descriptor >= 0; }
  /// Any thread: a write of the file has failed.
  bool hasWriteFailed() const {
    return writeFailed.load(std::memory_order_relaxed);
  }
  Identity identity() const { return {filePath, isRegular, device, inode}; }
  /// The open file is a regular file, which can be cut back.
  bool isRegularFile() const { return isRegular; }
  /// The open file's descriptor, -1 when none is open.
  int fd() const { return descriptor; }
  const std::string &path() const { return filePath; }
  Status status() const;

  /// The lock of the process's claimed trace files, held across fork() so
  /// that a child never inherits it held by a thread it does not have.
  /// Fork handlers only: the analysis cannot follow a lock held across
  /// fork().
  static void lockAll();
  static void unlockAll();

  /// For tests: called by `open` with the path, after the file is opened and
  /// before it is claimed, so that a test can put another trace's whole
  /// open in between. Null (constant-initialised) outside tests.
  static void (*betweenOpenAndClaimForTesting)(const std::string &path);

private:
  /// 0, or the errno value of the write's failure, which is reported.
  int writeAll(const char *data, size_t size);
  /// Reserves space for `size` bytes at the file's offset and beyond.
  void reserveFor(size_t size);
  /// Claims the file for this trace, unless another live trace holds it:
  /// then the ID of its instance.
  std::optional<uint64_t> claim(dev_t device, ino_t inode);
  bool refuse(int error);

  std::string filePath;
  /// The regular file's path with every symlink resolved, where a file
  /// written whole is put; empty when it cannot be resolved.
  std::string resolvedPath;
  /// The name of a file written whole beside the regular file, its last six
  /// characters made anew each time; and while one is written, the old
  /// one's descriptor.
  std::string newPath;
  // Atomic: a failure reported on another thread reads it for its line.
  std::atomic<int> replacedDescriptor{-1};
  std::string format;
  int descriptor = -1;
  bool isRegular = false;
  bool createdByOpen = false;
  bool emptiedOnFailure = false;
  // The open file has no name yet (`moveTo` with `nameLater`).
  bool unnamed = false;
  dev_t device = 0;
  ino_t inode = 0;

  // The reservation ahead of the writes: used by whichever thread writes
  // the file (see `write`), and by its end.
  bool reserving = false;
  uint64_t reservedTo = 0;
  uint64_t reservationLimit = 0;

  // Simulation thread only.
  bool opened = false;
  std::optional<int> openError;

  // Set once by the owning instance before tracing starts.
  uint64_t ownerID = 0;
  // Guarded by the lock of all claimed files: the link in their list,
  // while this file is claimed.
  IntrusiveListLinks<TraceFile> listLinks;
  friend class IntrusiveList<TraceFile>;

  // Atomic, not guarded: a write fails on either thread, and the status is
  // read on the simulation thread while the worker writes.
  std::atomic<bool> writeFailed{false};
  // The errno value of the first failure; read only once writeFailed is set.
  std::atomic<int> writeError{0};
};

} // namespace quorv::tav::runtime::impl

#endif
