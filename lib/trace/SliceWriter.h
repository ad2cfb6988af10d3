//===- SliceWriter.h - A trace's writes beside its worker ------*- C++ -*-===//
//
// Most of a VCD trace's time is the kernel's part of its writes: taking
// pages for the file and copying the text into them. Where the process has
// cores to spare, the worker's own writer thread does the writes, slice by
// slice, while the worker encodes the next slice beside it, instead of
// before it. Two slices take turns: the worker hands one over and waits
// only while the other is still being written. The hand-off owns the
// writer (trace/BufferHandOff.h), which the worker starts and stops, so
// that it lives within the worker's run.
//
// Whatever a write touches (the file, the bytes counted, the size limit's
// stamps) is the writer thread's from the moment a slice is handed over
// until `waitForWrites` returns on the worker. The worker waits so before it
// touches the file any other way.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_SLICEWRITER_H
#define QUORV_TAV_RUNTIME_SLICEWRITER_H

#include "support/ThreadSafety.h"

#include <atomic>
#include <cstdint>
#include <sys/types.h>
#include <thread>

namespace quorv::tav::runtime::impl {

class SliceWriter {
public:
  static constexpr unsigned NumSlices = 2;

  SliceWriter() = default;
  /// Stops a writer still running, unless it is a forked child's copy of
  /// the parent's, whose thread is left alone.
  ~SliceWriter();
  SliceWriter(const SliceWriter &) = delete;
  SliceWriter &operator=(const SliceWriter &) = delete;

  /// Called on the writer thread for each slice handed over, in order, with
  /// the slice's number (below `NumSlices`).
  using WriteSlice = void (*)(void *context, unsigned slice);

  /// Worker thread: starts the writer thread where the process has a core
  /// for it beside the simulation thread and the worker of every trace that
  /// writes so, which calls `write(context, k)` for each slice handed over.
  /// False, and no thread, otherwise: the worker then writes itself.
  bool start(WriteSlice write, void *context);
  bool isRunning() const { return running; }
  /// Worker: the slice to encode into next, once its last write is done.
  unsigned acquire();
  /// Worker: hands over the slice `acquire` returned.
  void submit();
  /// Worker: returns once every slice handed over is written.
  void waitForWrites();
  /// Worker: waits for the writes, then ends and joins the thread.
  void stop();
  /// Forked child, with no other thread: the writer thread was the
  /// parent's, and is neither joined nor waited for.
  void leaveToParent();

private:
  void writeLoop();

  Mutex mutex;
  Condition handedOver, written;
  // Slices handed over and slices written, since the start.
  uint64_t numHandedOver GUARDED_BY(mutex) = 0;
  uint64_t numWritten GUARDED_BY(mutex) = 0;
  bool stopping GUARDED_BY(mutex) = false;
  // The worker's.
  bool running = false;
  pid_t startedIn = 0;
  std::thread thread;
  WriteSlice writeSlice = nullptr;
  void *writeContext = nullptr;

  /// Writer threads running in the process.
  static std::atomic<uint32_t> runningGlobal;
};

} // namespace quorv::tav::runtime::impl

#endif
