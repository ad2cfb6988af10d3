//===- CheckpointWriter.cpp - Checkpoints the runtime takes ---------------===//

#include "runtime/CheckpointWriter.h"
#include "runtime/ProcessEnds.h"
#include "support/ExceptionBarrier.h"
#include "support/Messages.h"
#include "trace/WorkerSignals.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace quorv::tav::runtime::impl {

namespace {

Mutex writersMutexGlobal;
IntrusiveList<CheckpointWriter> writersGlobal GUARDED_BY(writersMutexGlobal);

/// `pattern` with every `%t` replaced by `time` and every `%%` by `%`.
std::string expandPattern(const std::string &pattern, uint64_t time) {
  std::string path;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 't') {
        path += std::to_string(time);
        ++i;
        continue;
      }
      if (pattern[i + 1] == '%') {
        path += '%';
        ++i;
        continue;
      }
    }
    path += pattern[i];
  }
  return path;
}

} // namespace

CheckpointWriter::CheckpointWriter(const TavRuntimeModelInfo &modelInfo,
                                   uint64_t id, CheckpointSchedule schedule,
                                   bool debug, TraceEncoder *trace)
    : model(CheckpointModel::of(modelInfo)),
      numStateBytes(modelInfo.numStateBytes), id(id),
      schedule(std::move(schedule)), debug(debug), trace(trace),
      ownerPid(::getpid()), nextTime(this->schedule.every),
      spare(new unsigned char[modelInfo.numStateBytes]) {
  if (trace && trace->keepsLastStretch())
    trace->setKeptStretchListener(this);
  MutexLock lock(writersMutexGlobal);
  writersGlobal.pushBack(*this);
}

CheckpointWriter::~CheckpointWriter() {
  // In a forked child the list's entry is the parent's too: the fork
  // handler left the lock free.
  MutexLock lock(writersMutexGlobal);
  writersGlobal.remove(*this);
}

uint64_t CheckpointWriter::multipleAfter(uint64_t time) const {
  uint64_t next;
  if (__builtin_mul_overflow(time / schedule.every + 1, schedule.every, &next))
    return UINT64_MAX;
  return next;
}

void CheckpointWriter::take(const TavState *state, uint64_t time) {
  // Reached only at a checkpoint's time: the check costs a step nothing.
  if (isParentsInChild() || nextTime == UINT64_MAX) {
    nextTime = UINT64_MAX;
    return;
  }
  nextTime = multipleAfter(time);
  {
    MutexLock lock(mutex);
    while (pending)
      writeDone.wait(mutex);
    // Deletion, exit or a fatal error stopped the writer.
    if (stopping) {
      nextTime = UINT64_MAX;
      return;
    }
  }
  // The writer thread touches the spare only while a copy is pending.
  std::memcpy(spare.get(), state + 1, numStateBytes);
  // Held until the thread is started: an end that stops the writer
  // meanwhile joins the thread that writes this copy.
  MutexLock lock(endMutex);
  {
    MutexLock held(mutex);
    if (stopping) {
      nextTime = UINT64_MAX;
      return;
    }
    pending = true;
    pendingTime = time;
  }
  workToDo.notifyOne();
  if (writer.joinable())
    return;
  try {
    AsynchronousSignalsBlocked inheritedByWriter;
    writer = std::thread([this] { exceptionBarrier([this] { writeLoop(); }); });
    writerId.store(writer.get_id());
    // A checkpoint being written at exit is completed.
    ProcessEnds::watchExit();
  } catch (const std::system_error &) {
    // Without a thread of its own the checkpoint is written here; the next
    // one tries again.
    write(time);
    MutexLock held(mutex);
    pending = false;
  }
}

void CheckpointWriter::writeLoop() {
  MutexLock lock(mutex);
  for (;;) {
    while (!pending && !stopping)
      workToDo.wait(mutex);
    // Stopped, the copy handed over is still written.
    if (!pending)
      return;
    uint64_t time = pendingTime;
    lock.unlock();
    write(time);
    lock.lock();
    pending = false;
    writeDone.notifyAll();
  }
}

void CheckpointWriter::write(uint64_t time) {
  std::string path = expandPattern(schedule.pattern, time);
  if (!writeCheckpointFile(path, model, time, spare.get(), nullptr, 0,
                           &newFile))
    return;
  if (debug)
    printDebugLine("Saved checkpoint " + quoted(path) + " of instance " +
                   std::to_string(id) + " at " + std::to_string(time) + " fs");
  MutexLock lock(mutex);
  // A pattern that gives one time's path to another replaces that file.
  kept.erase(std::remove_if(
                 kept.begin(), kept.end(),
                 [&path](const KeptFile &file) { return file.path == path; }),
             kept.end());
  kept.push_back({path, time});
  prune();
}

void CheckpointWriter::prune() {
  // With a kept stretch, the latest file at or before its start stays, and
  // so does the oldest after it: the stretch moves on over the files, and
  // that one is the next to be before it. Files between the two and the
  // latest are gone before the stretch reaches them.
  size_t beforeStretch = kept.size(), next = kept.size();
  if (trace && trace->keepsLastStretch()) {
    uint64_t from = trace->keptStretchFrom();
    for (size_t i = 0; i < kept.size(); ++i) {
      if (kept[i].time <= from)
        beforeStretch = i;
      else if (next == kept.size())
        next = i;
    }
  }
  std::deque<KeptFile> remaining;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i == beforeStretch || i == next || kept.size() - i <= schedule.keep)
      remaining.push_back(std::move(kept[i]));
    else
      ::unlink(kept[i].path.c_str());
  }
  kept.swap(remaining);
}

void CheckpointWriter::keptStretchWritten(uint64_t from) {
  std::string line;
  {
    MutexLock lock(mutex);
    const KeptFile *latest = nullptr;
    for (const KeptFile &file : kept)
      if (file.time <= from)
        latest = &file;
    if (latest)
      line = "Checkpoint before the kept stretch: " + quoted(latest->path) +
             " (" + std::to_string(latest->time) + " fs)";
  }
  // Printed unlocked: a standard output that blocks keeps no checkpoint
  // waiting.
  if (!line.empty())
    printDebugLine(line);
}

void CheckpointWriter::forgetParentsWriter() { new (&writer) std::thread(); }

void CheckpointWriter::finish() {
  if (isParentsInChild()) {
    forgetParentsWriter();
    return;
  }
  {
    MutexLock lock(mutex);
    stopping = true;
  }
  workToDo.notifyOne();
  MutexLock lock(endMutex);
  // The writer itself may end the process; it cannot wait for itself.
  if (writer.joinable() && writer.get_id() != std::this_thread::get_id())
    writer.join();
}

void CheckpointWriter::finishAllAtExit() {
  MutexLock lock(writersMutexGlobal);
  // Deletion takes a writer out of the list before it is destroyed, and
  // waits here meanwhile.
  for (CheckpointWriter *writer = writersGlobal.oldest(); writer;
       writer = IntrusiveList<CheckpointWriter>::newer(*writer))
    if (!writer->isParentsInChild())
      writer->finish();
}

void CheckpointWriter::drainBeforeAbort(
    std::chrono::steady_clock::time_point deadline) {
  if (isParentsInChild())
    return;
  bool complete = false;
  if (writerId.load() != std::this_thread::get_id() &&
      mutex.tryLockUntil(deadline)) {
    stopping = true;
    workToDo.notifyOne();
    while (pending && writeDone.waitUntil(mutex, deadline)) {
    }
    complete = !pending;
    mutex.unlock();
  }
  if (!complete)
    newFile.removeBefore(deadline);
}

void CheckpointWriter::drainAllBeforeAbort(
    std::chrono::steady_clock::time_point deadline) {
  if (!writersMutexGlobal.tryLockUntil(deadline))
    return;
  for (CheckpointWriter *writer = writersGlobal.oldest(); writer;
       writer = IntrusiveList<CheckpointWriter>::newer(*writer))
    writer->drainBeforeAbort(deadline);
  writersMutexGlobal.unlock();
}

// Held from fork()'s prepare handler to its parent or child handler, a span
// the analysis cannot follow.
void CheckpointWriter::lockList() NO_THREAD_SAFETY_ANALYSIS {
  writersMutexGlobal.lock();
}
void CheckpointWriter::unlockList() NO_THREAD_SAFETY_ANALYSIS {
  writersMutexGlobal.unlock();
}

} // namespace quorv::tav::runtime::impl
