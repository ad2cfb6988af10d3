//===- CheckpointWriter.h - Checkpoints the runtime takes -------*- C++ -*-===//
//
// An instance with `checkpointEvery` saves its storage each time its time
// reaches the next multiple of the period. The simulation thread only copies
// the storage into a spare block; a thread of the writer writes the file, so
// a checkpoint costs the run one copy. If the previous checkpoint is still
// being written, the simulation thread waits for it: there is one spare.
//
// Only the `keep` latest files remain, and, when the instance's trace keeps
// the last stretch of its run, also the latest file from at or before the
// start of that stretch, so that a rerun from it covers the whole stretch.
// A file is removed only once a newer one is complete.
//
// Who touches what:
//
//   member                   guarded by  threads
//   -----------------------  ----------  ---------------------------------
//   pending, pendingTime,    mutex       simulation (copy), writer (write),
//     stopping                             deletion, exit, the fatal drain
//   kept                     mutex       writer; the trace's thread that
//                                          writes its kept stretch
//   spare                    (pending)   simulation while !pending, writer
//                                          while pending
//   writer                   endMutex    simulation (start), deletion and
//                                          exit (join)
//   nextTime                 -           simulation thread only
//
// A thread that holds endMutex may take mutex; mutex is never held while
// waiting for endMutex, nor while a file is written.
//
// Every writer is in a process-wide list from its construction to its
// destruction, so that the exit handler completes a checkpoint being written
// and a fatal error completes it within its bound or removes its file. A
// forked child takes no checkpoints of its parent's writers and touches
// none of their locks.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_CHECKPOINTWRITER_H
#define QUORV_TAV_RUNTIME_CHECKPOINTWRITER_H

#include "quorv/TavRuntime.h"
#include "runtime/Checkpoint.h"
#include "support/IntrusiveList.h"
#include "support/ThreadSafety.h"
#include "trace/TraceEncoder.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace quorv::tav::runtime::impl {

/// When and where an instance's checkpoints are taken.
struct CheckpointSchedule {
  /// The period in fs, above 0.
  uint64_t every;
  /// The files' paths: `%t` the time in fs, `%%` a `%`.
  std::string pattern;
  /// The number of latest files that remain, 1 or more.
  uint64_t keep;
};

class CheckpointWriter final : public KeptStretchListener {
public:
  /// For instance `id` of `modelInfo` (which must carry trace information);
  /// `trace`, if not null, is the instance's encoder, which must outlive
  /// the writer; when it keeps the last stretch of its run, the files from
  /// before that stretch are kept as well.
  CheckpointWriter(const TavRuntimeModelInfo &modelInfo, uint64_t id,
                   CheckpointSchedule schedule, bool debug,
                   TraceEncoder *trace);
  /// `finish` must have run.
  ~CheckpointWriter();
  CheckpointWriter(const CheckpointWriter &) = delete;
  CheckpointWriter &operator=(const CheckpointWriter &) = delete;

  /// After each evaluation: a checkpoint once the storage's time has
  /// reached the next multiple of the period.
  void step(const TavState *state) {
    uint64_t time = TraceEncoder::simulationTime(state);
    if (time >= nextTime)
      take(state, time);
  }
  /// After a restore to `time`: the next checkpoint is at the multiple after
  /// it.
  void restartAt(uint64_t time) { nextTime = multipleAfter(time); }
  /// At deletion, and for the exit handler: completes the checkpoint being
  /// written and joins the writer thread; no checkpoints are taken after.
  /// Later calls do nothing. In a forked child, lets go of the parent's
  /// thread without a lock.
  void finish();

  /// Completes every writer's checkpoint being written, as deletion would;
  /// the instances take no more.
  /// Exit handler: waits for each writer without a bound, holding the
  /// list's lock, which no writer thread takes.
  static void finishAllAtExit();
  /// Gives every writer's checkpoint being written until `deadline` to
  /// complete, and removes the file of one that does not.
  /// Fatal path: waits for locks and writers until `deadline` at most, and
  /// never for the calling thread itself.
  static void
  drainAllBeforeAbort(std::chrono::steady_clock::time_point deadline);
  /// The list's lock, held across fork(). Fork handlers only.
  static void lockList();
  static void unlockList();

private:
  friend class IntrusiveList<CheckpointWriter>;

  struct KeptFile {
    std::string path;
    uint64_t time;
  };

  /// The multiple of the period after `time`; never, past 2^64 - 1.
  uint64_t multipleAfter(uint64_t time) const;
  /// Simulation thread: copies the storage for the writer thread, first
  /// waiting for the previous checkpoint.
  void take(const TavState *state, uint64_t time);
  /// Forked child: the thread is the parent's, and its handle is forgotten,
  /// not joined nor detached. Takes no lock the parent's threads may hold.
  void forgetParentsWriter() NO_THREAD_SAFETY_ANALYSIS;
  /// Writes each copy handed over until stopped.
  /// Writer thread: may not wait for the simulation thread.
  void writeLoop();
  /// Writes the copy of `time` to its file, and prunes the files once it is
  /// complete.
  /// Writer thread, or the simulation thread when none could start: takes
  /// the writer's lock only for moments.
  void write(uint64_t time);
  /// Removes the files that need not remain once `kept` has a new latest.
  void prune() REQUIRES(mutex);
  /// Fatal path, on any thread: as drainAllBeforeAbort, for this writer.
  void drainBeforeAbort(std::chrono::steady_clock::time_point deadline);
  void keptStretchWritten(uint64_t from) override;
  bool isParentsInChild() const { return ::getpid() != ownerPid; }

  const CheckpointModel model;
  const uint64_t numStateBytes;
  const uint64_t id;
  const CheckpointSchedule schedule;
  const bool debug;
  TraceEncoder *const trace;
  const pid_t ownerPid;

  // Simulation thread only.
  uint64_t nextTime;
  // The copy of the storage being written; see the table above.
  std::unique_ptr<unsigned char[]> spare;

  Mutex mutex;
  Condition workToDo;
  Condition writeDone;
  bool pending GUARDED_BY(mutex) = false;
  uint64_t pendingTime GUARDED_BY(mutex) = 0;
  bool stopping GUARDED_BY(mutex) = false;
  std::deque<KeptFile> kept GUARDED_BY(mutex);

  Mutex endMutex;
  std::thread writer GUARDED_BY(endMutex);
  std::atomic<std::thread::id> writerId{};
  // The file being written, for a fatal error to remove.
  NewCheckpointFile newFile;

  // Guarded by the list's lock, which is file-level (CheckpointWriter.cpp).
  IntrusiveListLinks<CheckpointWriter> listLinks;
};

} // namespace quorv::tav::runtime::impl

#endif
