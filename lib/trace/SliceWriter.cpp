//===- SliceWriter.cpp - A trace's writes beside its worker --------------===//

#include "trace/SliceWriter.h"
#include "support/ExceptionBarrier.h"
#include "support/UsableCores.h"

#include <new>
#include <system_error>
#include <unistd.h>

namespace quorv::tav::runtime::impl {

std::atomic<uint32_t> SliceWriter::runningGlobal{0};

// The worker stops its writer before it ends: one still running belongs to
// a caller that drives the hooks itself, or, in a forked child, to the
// parent.
SliceWriter::~SliceWriter() {
  if (running && ::getpid() == startedIn)
    stop();
  leaveToParent();
}

bool SliceWriter::start(WriteSlice write, void *context) {
  // Three threads a trace: the model's, the worker, the writer. On fewer
  // cores than they need, the writer would take the model's core and slow
  // the simulation down, which the trace must not do.
  uint32_t cores = usableCores();
  uint32_t before = runningGlobal.fetch_add(1);
  if (3 * (before + 1) > cores) {
    runningGlobal.fetch_sub(1);
    return false;
  }
  writeSlice = write;
  writeContext = context;
  {
    MutexLock lock(mutex);
    stopping = false;
  }
  try {
    // Created on the worker, whose signal mask it inherits.
    thread = std::thread([this] { exceptionBarrier([this] { writeLoop(); }); });
  } catch (const std::system_error &) {
    runningGlobal.fetch_sub(1);
    return false;
  }
  running = true;
  startedIn = ::getpid();
  return true;
}

unsigned SliceWriter::acquire() {
  MutexLock lock(mutex);
  while (numHandedOver - numWritten >= NumSlices)
    written.wait(mutex);
  return unsigned(numHandedOver % NumSlices);
}

void SliceWriter::submit() {
  {
    MutexLock lock(mutex);
    ++numHandedOver;
  }
  handedOver.notifyOne();
}

void SliceWriter::waitForWrites() {
  if (!running)
    return;
  MutexLock lock(mutex);
  while (numWritten != numHandedOver)
    written.wait(mutex);
}

void SliceWriter::stop() {
  if (!running)
    return;
  {
    MutexLock lock(mutex);
    stopping = true;
  }
  handedOver.notifyOne();
  thread.join();
  running = false;
  runningGlobal.fetch_sub(1);
}

void SliceWriter::leaveToParent() {
  if (!running)
    return;
  new (&thread) std::thread();
  runningGlobal.fetch_sub(1);
  running = false;
}

void SliceWriter::writeLoop() {
  MutexLock lock(mutex);
  for (;;) {
    while (!stopping && numWritten == numHandedOver)
      handedOver.wait(mutex);
    if (numWritten == numHandedOver)
      return;
    unsigned slice = unsigned(numWritten % NumSlices);
    lock.unlock();
    writeSlice(writeContext, slice);
    lock.lock();
    ++numWritten;
    // Only the worker waits for a write.
    lock.unlock();
    written.notifyOne();
    lock.lock();
  }
}

} // namespace quorv::tav::runtime::impl
