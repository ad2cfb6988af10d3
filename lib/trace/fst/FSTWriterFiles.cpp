//===- FSTWriterFiles.cpp - The files of one FST writer -------------------===//

#define QUORV_TAV_FST_WRITER_FILES_IMPLEMENTATION
#include "trace/fst/FSTWriterFiles.h"
#include "support/ErrorText.h"
#include "support/ExceptionBarrier.h"
#include "support/Messages.h"
#include "trace/fst/FSTBlockMemory.h"
#include "trace/fst/FSTWriterConfig.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>

namespace quorv::tav::runtime::impl {

namespace {

thread_local FSTWriterFiles *currentFilesGlobal = nullptr;

bool isReadOnlyMode(const char *mode) {
  return mode[0] == 'r' && !std::strchr(mode, '+');
}

/// Where scratch files go: $TMPDIR when set, else /tmp.
std::string scratchDirectory() {
  const char *directory = std::getenv("TMPDIR");
  return directory && *directory ? directory : "/tmp";
}

/// A file in `directory` that has no name, open for reading and writing and
/// close-on-exec; -1 with errno set by the call that failed.
int openUnnamedFile(const std::string &directory) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // A file system or a kernel without unnamed files: a fresh name, removed
  // as soon as the file is open.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string name = directory + "/tav-fst-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
      ::unlink(name.c_str());
  }
  return fd;
}

// What a mapping of no bytes hands back: mmap refuses a length of 0, and
// the library reads nothing through it and unmaps it with length 0, which
// does nothing.
unsigned char emptyMappingGlobal;

} // namespace

// Both constant-initialised: nothing runs before main or after exit.
Mutex FSTWriterFiles::filesMutex;
IntrusiveList<FSTWriterFiles> FSTWriterFiles::writersGlobal;

FSTWriterFiles::FSTWriterFiles(const std::string &path, int traceFd,
                               FailureHandler onFailure, void *context,
                               bool debug)
    : path(path), sidePath(path + ".hier"), onFailure(onFailure),
      context(context), traceFd(traceFd), debug(debug) {
  MutexLock lock(filesMutex);
  writersGlobal.pushBack(*this);
}

FSTWriterFiles::~FSTWriterFiles() {
  MutexLock lock(filesMutex);
  writersGlobal.remove(*this);
}

// The fork handlers take the lock in the parent before fork() and give it
// back after it, in parent and child, through the process's table of
// locks, which the analysis cannot follow from one call to the other.
void FSTWriterFiles::lockAll() NO_THREAD_SAFETY_ANALYSIS { filesMutex.lock(); }
void FSTWriterFiles::unlockAll() NO_THREAD_SAFETY_ANALYSIS {
  filesMutex.unlock();
}

// Forked child, the only thread, with the lock held by the fork handler (so
// unseen by the analysis): must not take a lock, write or allocate.
void FSTWriterFiles::discardAllBufferedInChild() NO_THREAD_SAFETY_ANALYSIS {
  for (FSTWriterFiles *writer = writersGlobal.oldest(); writer;
       writer = writersGlobal.newer(*writer))
    for (const OpenFile &open : writer->files)
      ::__fpurge(open.file);
}

FSTWriterFiles::Scope::Scope(FSTWriterFiles &files)
    : previous(currentFilesGlobal) {
  currentFilesGlobal = &files;
}

FSTWriterFiles::Scope::~Scope() { currentFilesGlobal = previous; }

bool FSTWriterFiles::isInUseOnThisThread() const {
  return currentFilesGlobal == this;
}

FILE *FSTWriterFiles::openSideFile() {
  // A name of our own making only: an existing entry that is not a regular
  // file stays as it is, and the writer is not created. The name goes as
  // soon as the file is open, so that no end of the run, not even a crash,
  // leaves it behind.
  int fd =
      ::open(sidePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    noteOpenFailure(errno);
    return nullptr;
  }
  ::unlink(sidePath.c_str());
  return adopt(fd, "w+b");
}

void FSTWriterFiles::noteOpenFailure(int error) {
  if (firstOpenError == 0)
    firstOpenError = error;
}

FILE *FSTWriterFiles::adopt(int fd, const char *mode) {
  FILE *file = ::fdopen(fd, mode);
  if (!file) {
    int error = errno;
    ::close(fd);
    // The stream's own memory, not the file, is what is missing.
    if (error == ENOMEM)
      fatalOutOfMemory();
    noteOpenFailure(error);
    errno = error;
    return nullptr;
  }
  MutexLock lock(filesMutex);
  files.push_back({file, 0});
  return file;
}

FILE *FSTWriterFiles::open(const char *path, const char *mode) {
  FSTWriterFiles *owner = currentFilesGlobal;
  if (owner && owner->traceFd >= 0 && path == owner->path) {
    // A duplicate shares the descriptor's offset: what the stream writes
    // out counts as written through the caller's descriptor too.
    int fd = ::fcntl(owner->traceFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      owner->noteOpenFailure(errno);
      return nullptr;
    }
    FILE *file = owner->adopt(fd, "wb");
    if (file)
      owner->traceFd = -1;
    return file;
  }
  if (owner && path == owner->sidePath)
    return owner->openSideFile();
  if (isReadOnlyMode(mode)) {
    // The library reads system files only ("/proc/meminfo"), which it does
    // without when they cannot be opened; close-on-exec all the same.
    std::string closeOnExec = std::string(mode) + "e";
    FILE *file = ::fopen(path, closeOnExec.c_str());
    if (!file && errno == ENOMEM)
      fatalOutOfMemory();
    return file;
  }
  // Nothing else is ever created or replaced.
  errno = EPERM;
  return nullptr;
}

FILE *FSTWriterFiles::openScratch() {
  FSTWriterFiles *owner = currentFilesGlobal;
  if (!owner) {
    // The library makes scratch files only for a writer, inside its Scope.
    errno = EPERM;
    return nullptr;
  }
  int fd = openUnnamedFile(scratchDirectory());
  if (fd < 0) {
    owner->noteOpenFailure(errno);
    return nullptr;
  }
  return owner->adopt(fd, "w+b");
}

int FSTWriterFiles::remove(const char *path) {
  // Only the side file's name, and only a regular file under it: a file
  // left by a run that ended before it could remove it.
  FSTWriterFiles *owner = currentFilesGlobal;
  struct stat status;
  if (owner && path == owner->sidePath && ::lstat(path, &status) == 0 &&
      S_ISREG(status.st_mode))
    return ::unlink(path);
  errno = EPERM;
  return -1;
}

void *FSTWriterFiles::map(void *address, size_t length, int protection,
                          int flags, int fd, off_t offset) {
  if (length == 0)
    return &emptyMappingGlobal;
  // The library maps its side and scratch files after writing them. Where
  // those writes failed the file is short, and touching the mapping beyond
  // its end would kill the process: the library works on a copy in memory
  // instead, its trace already reported incomplete. So it does where the
  // mapping fails for another reason than memory: it uses what mmap hands
  // back unchecked.
  struct stat status;
  bool isShort = !(flags & MAP_ANONYMOUS) && ::fstat(fd, &status) == 0 &&
                 S_ISREG(status.st_mode) &&
                 status.st_size < off_t(offset + length);
  if (isShort) {
    errno = EFBIG;
    failedDescriptor(fd);
  } else {
    void *mapped = ::mmap(address, length, protection, flags, fd, offset);
    if (mapped != MAP_FAILED)
      return mapped;
    if (errno == ENOMEM)
      fatalOutOfMemory();
    failedDescriptor(fd);
  }
  void *copy =
      ::mmap(address, length, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy == MAP_FAILED)
    fatalOutOfMemory();
  if (!(flags & MAP_ANONYMOUS)) {
    auto *bytes = static_cast<unsigned char *>(copy);
    for (size_t done = 0; done < length;) {
      ssize_t got =
          ::pread(fd, bytes + done, length - done, offset + off_t(done));
      if (got < 0 && errno == EINTR)
        continue;
      // The failure that brought the copy is out already.
      if (got <= 0)
        break;
      done += size_t(got);
    }
  }
  return copy;
}

void FSTWriterFiles::libraryMessage(const char *format, va_list arguments) {
  FSTWriterFiles *owner = currentFilesGlobal;
  if (!owner || !owner->debug)
    return;
  // On the stack: the library may print because memory ran out.
  char text[512];
  int length = std::vsnprintf(text, sizeof(text), format, arguments);
  if (length < 0)
    return;
  llvm::StringRef rest(text, std::min(size_t(length), sizeof(text) - 1));
  while (!rest.empty()) {
    auto [line, after] = rest.split('\n');
    if (!line.empty())
      printDebugLine("FST writer library: " + line.str());
    rest = after;
  }
}

void FSTWriterFiles::report(int error) {
  if (onFailure)
    onFailure(context, error);
}

template <typename Holds> FSTWriterFiles *FSTWriterFiles::ownerOf(Holds holds) {
  for (FSTWriterFiles *files = writersGlobal.newest(); files;
       files = writersGlobal.older(*files))
    if (std::any_of(files->files.begin(), files->files.end(), holds))
      return files;
  return currentFilesGlobal;
}

// Worker, simulation thread, exit handler or fatal path (any thread that
// writes a writer's file): takes the lock of all writers' files, which no
// holder keeps across a wait.
void FSTWriterFiles::failedWith(FILE *file, int error) {
  FSTWriterFiles *owner;
  {
    MutexLock lock(filesMutex);
    owner = ownerOf([&](OpenFile &open) {
      if (open.file != file)
        return false;
      if (open.error == 0)
        open.error = error;
      return true;
    });
  }
  if (owner)
    owner->report(error);
}

void FSTWriterFiles::failed(FILE *file) { failedWith(file, errno); }

void FSTWriterFiles::failedBeforeClose(FILE *file) {
  int error = 0;
  {
    MutexLock lock(filesMutex);
    ownerOf([&](const OpenFile &open) {
      if (open.file == file)
        error = open.error;
      return open.file == file;
    });
  }
  failedWith(file, error);
}

void FSTWriterFiles::failedDescriptor(int fd) {
  int error = errno;
  FSTWriterFiles *owner;
  {
    MutexLock lock(filesMutex);
    owner = ownerOf(
        [fd](const OpenFile &open) { return ::fileno(open.file) == fd; });
  }
  if (owner)
    owner->report(error);
}

void FSTWriterFiles::forget(FILE *file) {
  MutexLock lock(filesMutex);
  for (FSTWriterFiles *files = writersGlobal.newest(); files;
       files = writersGlobal.older(*files)) {
    auto found = std::find_if(
        files->files.begin(), files->files.end(),
        [file](const OpenFile &open) { return open.file == file; });
    if (found != files->files.end()) {
      files->files.erase(found);
      return;
    }
  }
}

} // namespace quorv::tav::runtime::impl

using quorv::tav::runtime::impl::exceptionBarrier;
using quorv::tav::runtime::impl::fatalOutOfMemory;
using quorv::tav::runtime::impl::FSTWriterFiles;

extern "C" {

// Called from the C library, which has no unwind tables: every wrapper runs
// its body through the barrier, so that what a report might throw (memory
// for a message) is the runtime's fatal error, not a terminate.

FILE *quorvFstFopen(const char *path, const char *mode) {
  return exceptionBarrier([&] { return FSTWriterFiles::open(path, mode); });
}

FILE *quorvFstTmpfile(void) {
  return exceptionBarrier([] { return FSTWriterFiles::openScratch(); });
}

int quorvFstUnlink(const char *path) {
  return exceptionBarrier([&] { return FSTWriterFiles::remove(path); });
}

int quorvFstRename(const char *, const char *) {
  errno = EPERM;
  return -1;
}

size_t quorvFstFwrite(const void *data, size_t size, size_t count, FILE *file) {
  // The writer library hands over empty blocks with a null pointer (a trace
  // of no signal), which fwrite may not be given.
  if (size == 0 || count == 0)
    return 0;
  size_t written = ::fwrite(data, size, count, file);
  if (written < count && size != 0)
    exceptionBarrier([&] { FSTWriterFiles::failed(file); });
  return written;
}

size_t quorvFstFread(void *data, size_t size, size_t count, FILE *file) {
  if (size == 0 || count == 0)
    return 0;
  size_t read = ::fread(data, size, count, file);
  if (read < count && size != 0 && ::ferror(file))
    exceptionBarrier([&] { FSTWriterFiles::failed(file); });
  return read;
}

int quorvFstFputc(int c, FILE *file) {
  int result = ::fputc(c, file);
  if (result == EOF)
    exceptionBarrier([&] { FSTWriterFiles::failed(file); });
  return result;
}

int quorvFstFprintf(FILE *file, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result;
  if (file == stderr || file == stdout) {
    // The library's own messages: a debug line, or nothing.
    va_list copy;
    va_copy(copy, arguments);
    result = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    exceptionBarrier(
        [&] { FSTWriterFiles::libraryMessage(format, arguments); });
  } else {
    result = std::vfprintf(file, format, arguments);
    if (result < 0)
      exceptionBarrier([&] { FSTWriterFiles::failed(file); });
  }
  va_end(arguments);
  return result;
}

void quorvFstPerror(const char *text) {
  quorvFstFprintf(stderr, "%s: %s\n", text,
                  quorv::tav::runtime::impl::ErrorText(errno).c_str());
}

int quorvFstFflush(FILE *file) {
  int result = ::fflush(file);
  if (result != 0 && file)
    exceptionBarrier([&] { FSTWriterFiles::failed(file); });
  return result;
}

int quorvFstFclose(FILE *file) {
  return exceptionBarrier([&] {
    // A failed operation leaves the stream's error flag set, and closing
    // clears it; its errno is long gone, but the file keeps it.
    if (::ferror(file))
      FSTWriterFiles::failedBeforeClose(file);
    int result = ::fflush(file);
    if (result != 0)
      FSTWriterFiles::failed(file);
    FSTWriterFiles::forget(file);
    int closed = ::fclose(file);
    return result != 0 ? result : closed;
  });
}

int quorvFstFseeko(FILE *file, off_t offset, int whence) {
  // Seeking writes out what the stream holds.
  int result = ::fseeko(file, offset, whence);
  if (result != 0)
    exceptionBarrier([&] { FSTWriterFiles::failed(file); });
  return result;
}

int quorvFstFtruncate(int fd, off_t length) {
  int result = ::ftruncate(fd, length);
  if (result != 0)
    exceptionBarrier([&] { FSTWriterFiles::failedDescriptor(fd); });
  return result;
}

void *quorvFstMmap(void *address, size_t length, int protection, int flags,
                   int fd, off_t offset) {
  return exceptionBarrier([&] {
    return FSTWriterFiles::map(address, length, protection, flags, fd, offset);
  });
}

int quorvFstDup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

void *quorvFstMalloc(size_t size) {
  if (void *kept = quorv::tav::runtime::impl::KeptBlockMemory::takeBack(size))
    return kept;
  void *memory = ::malloc(size);
  if (!memory && size != 0)
    fatalOutOfMemory();
  return memory;
}

void *quorvFstCalloc(size_t count, size_t size) {
  void *memory = ::calloc(count, size);
  if (!memory && count != 0 && size != 0)
    fatalOutOfMemory();
  return memory;
}

void *quorvFstRealloc(void *memory, size_t size) {
  void *moved = ::realloc(memory, size);
  if (!moved && size != 0)
    fatalOutOfMemory();
  return moved;
}

void quorvFstFree(void *memory) {
  quorv::tav::runtime::impl::KeptBlockMemory::release(memory);
}

char *quorvFstStrdup(const char *text) {
  char *copy = ::strdup(text);
  if (!copy)
    fatalOutOfMemory();
  return copy;
}

} // extern "C"
