//===- TraceFile.cpp - One trace's file: open, claim, failures ------------===//

#include "trace/TraceFile.h"
#include "support/FilePaths.h"
#include "support/Messages.h"
#include "support/ThreadSafety.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace quorv::tav::runtime::impl {

namespace {

/// What a write reserves ahead of it: as much as the file holds already,
/// from 1 MiB to 64 MiB, so that a short trace reserves little.
constexpr uint64_t MinReservation = uint64_t(1) << 20;
constexpr uint64_t MaxReservation = uint64_t(64) << 20;

// Both constant-initialised: nothing runs before main or after exit.
Mutex claimsMutexGlobal;
// Every claimed trace file of the process.
IntrusiveList<TraceFile> claimedFilesGlobal GUARDED_BY(claimsMutexGlobal);

/// Opens a regular file only: nothing else is opened at all. Sets
/// `created` when the file did not exist before.
int openRegularFile(const std::string &path, bool &created) {
  struct stat status;
  bool exists = ::stat(path.c_str(), &status) == 0;
  if (exists && !S_ISREG(status.st_mode)) {
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  // Non-blocking, should a FIFO or a device take the file's place after
  // the check; the descriptor's type is checked again below.
  int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd;
  if (exists) {
    fd = ::open(path.c_str(), flags);
  } else {
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    created = fd >= 0;
    // A symlink to nothing yet, whose target is created; or a file made
    // since the check.
    if (fd < 0 && errno == EEXIST)
      fd = ::open(path.c_str(), flags | O_CREAT, 0666);
  }
  if (fd < 0)
    return -1;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    created = false;
    errno = EINVAL;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

/// Opens `path` for writing as `accepts` allows, creating a missing file
/// and changing no existing one; -1 with errno set on failure.
int openTracePath(const std::string &path, TraceFile::Accepts accepts,
                  bool &created) {
  created = false;
  switch (accepts) {
  case TraceFile::Accepts::RegularFilesOnly:
    return openRegularFile(path, created);
  case TraceFile::Accepts::AnythingWritable:
    break;
  }
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
}

/// A regular file without a name in the directory of `path`, which names
/// nothing; -1 where either is not so, or the file system has no unnamed
/// files.
int openUnnamedBeside(const std::string &path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) == 0 || errno != ENOENT)
    return -1;
  return ::open(directoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                0666);
}

} // namespace

void (*TraceFile::betweenOpenAndClaimForTesting)(const std::string &) = nullptr;

TraceFile::~TraceFile() { leave(); }

// Held from fork()'s prepare handler to its parent or child handler, a span
// the analysis cannot follow.
void TraceFile::lockAll() NO_THREAD_SAFETY_ANALYSIS {
  claimsMutexGlobal.lock();
}
void TraceFile::unlockAll() NO_THREAD_SAFETY_ANALYSIS {
  claimsMutexGlobal.unlock();
}

bool TraceFile::open(const std::string &path, llvm::StringRef format,
                     Accepts accepts) {
  assert(descriptor < 0 && "a trace file is opened once");
  filePath = path;
  this->format = format.str();
  int fd = openTracePath(path, accepts, createdByOpen);
  if (fd < 0)
    return refuse(errno);
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    int error = errno;
    ::close(fd);
    return refuse(error);
  }
  if (betweenOpenAndClaimForTesting)
    betweenOpenAndClaimForTesting(path);
  isRegular = S_ISREG(status.st_mode);
  if (isRegular) {
    if (std::optional<uint64_t> holder = claim(status.st_dev, status.st_ino)) {
      ::close(fd);
      openError = EBUSY;
      printWarning("Trace file " + quoted(filePath) +
                   " is already being written by instance ID " +
                   std::to_string(*holder) + ". No trace will be produced.");
      return false;
    }
  }
  resolvedPath.clear();
  newPath.clear();
  if (isRegular) {
    // Resolved now: the host may change the working directory, or a
    // symlink's target, before a write puts a new file in this one's place.
    if (char *resolved = ::realpath(path.c_str(), nullptr)) {
      resolvedPath = resolved;
      std::free(resolved);
      newPath = resolvedPath + ".XXXXXX";
    }
  }
  descriptor = fd;
  opened = true;
  return true;
}

bool TraceFile::moveTo(const std::string &path, Accepts accepts,
                       Identity &closed, bool nameLater) {
  std::string goesOn = "; the trace goes on in " + quoted(filePath) + ".";
  bool created = true;
  int fd = nameLater && accepts == Accepts::RegularFilesOnly
               ? openUnnamedBeside(path)
               : -1;
  bool madeUnnamed = fd >= 0;
  if (fd < 0)
    fd = openTracePath(path, accepts, created);
  struct stat status;
  if (fd >= 0 && ::fstat(fd, &status) != 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    printError("Unable to open " + format + " trace file " + quoted(path) +
               " for writing" + goesOn);
    return false;
  }
  bool regular = S_ISREG(status.st_mode);
  Identity current = identity();
  std::optional<uint64_t> holder;
  if (regular && isRegular && status.st_dev == device && status.st_ino == inode)
    holder = ownerID;
  else if (regular)
    holder = claim(status.st_dev, status.st_ino);
  if (holder) {
    ::close(fd);
    printError("Trace file " + quoted(path) +
               " is already being written by instance ID " +
               std::to_string(*holder) + goesOn);
    return false;
  }
  // The claim has moved to the new file with `claim`.
  closed = current;
  if (!regular)
    release();
  releaseReservation();
  int result = ::close(descriptor);
  if (result != 0 && errno != EINTR)
    reportWriteFailure(errno);
  descriptor = fd;
  filePath = path;
  isRegular = regular;
  createdByOpen = created;
  // A file written whole is not one in pieces: nothing to put in place.
  resolvedPath.clear();
  newPath.clear();
  // The new file reserves ahead as the one before did, where its own file
  // system pays for it.
  if (reservationLimit != 0)
    reserveAhead(reservationLimit == UINT64_MAX
                     ? std::nullopt
                     : std::optional<uint64_t>(reservationLimit));
  unnamed = madeUnnamed;
  return true;
}

void TraceFile::giveName() {
  if (!unnamed)
    return;
  unnamed = false;
  std::string self = "/proc/self/fd/" + std::to_string(descriptor);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, filePath.c_str(),
               AT_SYMLINK_FOLLOW) == 0)
    return;
  // Made meanwhile, or no way to link: the file the path names is written.
  bool created = false;
  int fd = openTracePath(filePath, Accepts::RegularFilesOnly, created);
  struct stat status;
  if (fd < 0 || ::fstat(fd, &status) != 0 ||
      claim(status.st_dev, status.st_ino)) {
    int error = fd < 0 ? errno : EBUSY;
    if (fd >= 0)
      ::close(fd);
    reportWriteFailure(error);
    return;
  }
  ::close(descriptor);
  descriptor = fd;
  createdByOpen = created;
}

std::optional<uint64_t> TraceFile::claim(dev_t device, ino_t inode) {
  std::optional<uint64_t> holder;
  {
    MutexLock lock(claimsMutexGlobal);
    for (TraceFile *other = claimedFilesGlobal.oldest(); other && !holder;
         other = claimedFilesGlobal.newer(*other))
      if (other != this && other->device == device && other->inode == inode)
        holder = other->ownerID;
    if (!holder) {
      this->device = device;
      this->inode = inode;
      if (!claimedFilesGlobal.contains(*this))
        claimedFilesGlobal.pushBack(*this);
    }
  }
  return holder;
}

bool TraceFile::refuse(int error) {
  openError = error;
  printWarning("Unable to open " + format + " trace file " + quoted(filePath) +
               " for writing. No trace will be produced.");
  return false;
}

void TraceFile::truncate() {
  if (!isRegular || descriptor < 0)
    return;
  off_t written = ::lseek(descriptor, 0, SEEK_CUR);
  struct stat status;
  if (written < 0 || ::fstat(descriptor, &status) != 0) {
    reportWriteFailure(errno);
    return;
  }
  // A new or empty file holds nothing to cut, and is left alone: ext4
  // marks a file cut to nothing for writing back at its close, so that the
  // deletion of a long trace would wait for the disk.
  if (status.st_size > written && ::ftruncate(descriptor, written) != 0)
    reportWriteFailure(errno);
}

void TraceFile::reserveAhead(std::optional<uint64_t> limit) {
  struct statfs fileSystem;
  reserving = isRegular && descriptor >= 0 &&
              ::fstatfs(descriptor, &fileSystem) == 0 &&
              fileSystem.f_type == EXT4_SUPER_MAGIC;
  reservationLimit = limit.value_or(UINT64_MAX);
}

void TraceFile::reserveFor(size_t size) {
  off_t at = ::lseek(descriptor, 0, SEEK_CUR);
  if (at < 0)
    return;
  uint64_t end = uint64_t(at) + size;
  if (end <= reservedTo)
    return;
  uint64_t ahead = std::clamp(uint64_t(at), MinReservation, MaxReservation);
  uint64_t to = std::min(end + ahead, reservationLimit);
  if (to <= end)
    return;
  // Without space to reserve (a full disk, a file system that cannot) the
  // writes go on as they would have, and meet any failure themselves.
  if (::fallocate(descriptor, FALLOC_FL_KEEP_SIZE, at, off_t(to - at)) != 0) {
    reserving = false;
    return;
  }
  reservedTo = to;
}

void TraceFile::releaseReservation() {
  if (reservedTo == 0 || descriptor < 0)
    return;
  reservedTo = 0;
  // The reservation kept the size, which is the data's: cutting the file
  // to it frees the blocks past it and leaves the data as it is.
  struct stat status;
  if (::fstat(descriptor, &status) == 0)
    ::ftruncate(descriptor, status.st_size);
}

void TraceFile::abandon(int error) {
  if (descriptor >= 0) {
    ::close(descriptor);
    descriptor = -1;
    struct stat status;
    if (createdByOpen && ::stat(filePath.c_str(), &status) == 0 &&
        status.st_dev == device && status.st_ino == inode)
      ::unlink(filePath.c_str());
  }
  release();
  refuse(error);
}

int TraceFile::writeAll(const char *data, size_t size) {
  if (reserving)
    reserveFor(size);
  while (size > 0) {
    ssize_t written = ::write(descriptor, data, size);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      int error = written < 0 ? errno : EIO;
      reportWriteFailure(error);
      return error;
    }
    data += written;
    size -= size_t(written);
  }
  return 0;
}

bool TraceFile::writeOnSimulationThread(const char *data, size_t size) {
  if (writeFailed.load(std::memory_order_relaxed))
    return false;
  sigset_t brokenPipe, previous, pending;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
  bool pendingBefore =
      sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  int error = writeAll(data, size);
  if (error == EPIPE && !pendingBefore) {
    // The write raised it on this very thread, where it waits: taken here,
    // it never reaches the host's disposition.
    const timespec noWait = {0, 0};
    while (sigtimedwait(&brokenPipe, nullptr, &noWait) < 0 && errno == EINTR)
      ;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error == 0;
}

bool TraceFile::beginWhole() {
  assert(replacedDescriptor < 0 && "one whole file at a time");
  if (descriptor < 0 || writeFailed.load(std::memory_order_relaxed))
    return false;
  if (!isRegular)
    return true;
  if (!resolvedPath.empty()) {
    // The name made before, its last six characters made anew: no
    // allocation on the way into a fatal error.
    std::memcpy(&newPath[newPath.size() - 6], "XXXXXX", 6);
    int fd = ::mkostemp(newPath.data(), O_CLOEXEC);
    if (fd >= 0) {
      replacedDescriptor = descriptor;
      descriptor = fd;
      return true;
    }
  }
  // No file can be made beside it (a directory the process may not write,
  // say): the file itself is cut back and rewritten.
  if (::ftruncate(descriptor, 0) != 0 || ::lseek(descriptor, 0, SEEK_SET) < 0) {
    reportWriteFailure(errno);
    return false;
  }
  return true;
}

void TraceFile::commitWhole(bool beforeAbort) {
  if (replacedDescriptor < 0)
    return;
  int fd = descriptor;
  struct stat old, made;
  bool placed = !writeFailed.load() && ::fstat(replacedDescriptor, &old) == 0 &&
                ::fchmod(fd, old.st_mode & 07777) == 0 &&
                ::fstat(fd, &made) == 0 &&
                ::rename(newPath.c_str(), resolvedPath.c_str()) == 0;
  if (!placed) {
    if (!writeFailed.load())
      reportWriteFailure(errno);
    ::unlink(newPath.c_str());
    ::close(fd);
    descriptor = replacedDescriptor;
    replacedDescriptor = -1;
    return;
  }
  ::close(replacedDescriptor);
  replacedDescriptor = -1;
  if (beforeAbort)
    return;
  MutexLock lock(claimsMutexGlobal);
  device = made.st_dev;
  inode = made.st_ino;
}

void TraceFile::close() {
  if (descriptor < 0)
    return;
  releaseReservation();
  int result = ::close(descriptor);
  descriptor = -1;
  // After EINTR the descriptor is gone all the same, and nothing was lost.
  if (result != 0 && errno != EINTR)
    reportWriteFailure(errno);
  release();
}

void TraceFile::leave() {
  if (replacedDescriptor >= 0)
    ::close(replacedDescriptor);
  replacedDescriptor = -1;
  if (descriptor >= 0)
    ::close(descriptor);
  descriptor = -1;
  release();
}

void TraceFile::release() {
  // Neighbours' releases rewrite this file's links: read them locked.
  MutexLock lock(claimsMutexGlobal);
  if (claimedFilesGlobal.contains(*this))
    claimedFilesGlobal.remove(*this);
}

void TraceFile::reportWriteFailure(int error) {
  int none = 0;
  writeError.compare_exchange_strong(none, error);
  if (writeFailed.exchange(true))
    return;
  printError("Failed to write " + format + " trace file " + quoted(filePath) +
             (emptiedOnFailure && !isWritingWhole()
                  ? "; the file is left empty."
                  : "; the trace is incomplete."));
}

TraceFile::Status TraceFile::status() const {
  if (openError)
    return {Status::OpenFailed, false, *openError};
  if (!opened)
    return {Status::NotStarted, false, 0};
  bool failed = writeFailed.load();
  return {Status::Open, failed, failed ? writeError.load() : 0};
}

} // namespace quorv::tav::runtime::impl
