//===- FSTWriterFiles.cpp - The files of one FST writer -------------------===//

#define QUORV_TAV_FST_WRITER_FILES_IMPLEMENTATION
#include "trace/fst/FSTWriterFiles.h"
#include "trace/fst/FSTWriterConfig.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdio_ext.h>
#include <sys/stat.h>

namespace quorv::tav::runtime::impl {

namespace {

// Both constant-initialised: nothing runs before main or after exit.
std::mutex filesMutexGlobal;
// Guarded by filesMutexGlobal: every writer's files.
IntrusiveList<FSTWriterFiles> writersGlobal;

thread_local FSTWriterFiles *currentFilesGlobal = nullptr;

bool isReadOnlyMode(const char *mode) {
  return mode[0] == 'r' && !std::strchr(mode, '+');
}

} // namespace

FSTWriterFiles::FSTWriterFiles(const std::string &path, int traceFd,
                               FailureHandler onFailure, void *context)
    : path(path), sidePath(path + ".hier"), onFailure(onFailure),
      context(context), traceFd(traceFd) {
  std::lock_guard<std::mutex> lock(filesMutexGlobal);
  writersGlobal.pushBack(*this);
}

FSTWriterFiles::~FSTWriterFiles() {
  std::lock_guard<std::mutex> lock(filesMutexGlobal);
  writersGlobal.remove(*this);
}

void FSTWriterFiles::lockAll() { filesMutexGlobal.lock(); }
void FSTWriterFiles::unlockAll() { filesMutexGlobal.unlock(); }

void FSTWriterFiles::discardAllBufferedInChild() {
  for (FSTWriterFiles *writer = writersGlobal.oldest(); writer;
       writer = writersGlobal.newer(*writer))
    for (FILE *file : writer->files)
      ::__fpurge(file);
}

FSTWriterFiles::Scope::Scope(FSTWriterFiles &files)
    : previous(currentFilesGlobal) {
  currentFilesGlobal = &files;
}

FSTWriterFiles::Scope::~Scope() { currentFilesGlobal = previous; }

FILE *FSTWriterFiles::openSideFile() {
  // A name of our own making only: an existing entry that is not a regular
  // file stays as it is, and the writer is not created. The name goes as
  // soon as the file is open, so that no end of the run, not even a crash,
  // leaves it behind.
  int fd =
      ::open(sidePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0)
    return nullptr;
  ::unlink(sidePath.c_str());
  FILE *file = ::fdopen(fd, "w+b");
  if (!file)
    ::close(fd);
  return file;
}

FILE *FSTWriterFiles::open(const char *path, const char *mode) {
  FSTWriterFiles *owner = currentFilesGlobal;
  FILE *file = nullptr;
  if (owner && owner->traceFd >= 0 && path == owner->path) {
    // A duplicate shares the descriptor's offset: what the stream writes
    // out counts as written through the caller's descriptor too.
    int fd = ::fcntl(owner->traceFd, F_DUPFD_CLOEXEC, 0);
    file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file)
      owner->traceFd = -1;
    else if (fd >= 0)
      ::close(fd);
  } else if (owner && path == owner->sidePath) {
    file = owner->openSideFile();
  } else if (isReadOnlyMode(mode)) {
    return ::fopen(path, mode);
  } else {
    // Nothing else is ever created or replaced.
    errno = EPERM;
    return nullptr;
  }
  if (file) {
    std::lock_guard<std::mutex> lock(filesMutexGlobal);
    owner->files.push_back(file);
  }
  return file;
}

FILE *FSTWriterFiles::openScratch() {
  FILE *file = ::tmpfile();
  FSTWriterFiles *owner = currentFilesGlobal;
  if (file && owner) {
    std::lock_guard<std::mutex> lock(filesMutexGlobal);
    owner->files.push_back(file);
  }
  return file;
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

void FSTWriterFiles::report(int error) {
  if (onFailure)
    onFailure(context, error);
}

template <typename Holds> FSTWriterFiles *FSTWriterFiles::ownerOf(Holds holds) {
  {
    std::lock_guard<std::mutex> lock(filesMutexGlobal);
    for (FSTWriterFiles *files = writersGlobal.newest(); files;
         files = writersGlobal.older(*files))
      if (std::any_of(files->files.begin(), files->files.end(), holds))
        return files;
  }
  return currentFilesGlobal;
}

void FSTWriterFiles::failed(FILE *file) {
  int error = errno;
  if (FSTWriterFiles *owner =
          ownerOf([file](FILE *held) { return held == file; }))
    owner->report(error);
}

void FSTWriterFiles::failedDescriptor(int fd) {
  int error = errno;
  if (FSTWriterFiles *owner =
          ownerOf([fd](FILE *held) { return ::fileno(held) == fd; }))
    owner->report(error);
}

void FSTWriterFiles::forget(FILE *file) {
  std::lock_guard<std::mutex> lock(filesMutexGlobal);
  for (FSTWriterFiles *files = writersGlobal.newest(); files;
       files = writersGlobal.older(*files)) {
    auto found = std::find(files->files.begin(), files->files.end(), file);
    if (found != files->files.end()) {
      files->files.erase(found);
      return;
    }
  }
}

} // namespace quorv::tav::runtime::impl

using quorv::tav::runtime::impl::FSTWriterFiles;

extern "C" {

FILE *quorvFstFopen(const char *path, const char *mode) {
  return FSTWriterFiles::open(path, mode);
}

FILE *quorvFstTmpfile(void) { return FSTWriterFiles::openScratch(); }

int quorvFstUnlink(const char *path) { return FSTWriterFiles::remove(path); }

int quorvFstRename(const char *, const char *) {
  errno = EPERM;
  return -1;
}

size_t quorvFstFwrite(const void *data, size_t size, size_t count, FILE *file) {
  size_t written = ::fwrite(data, size, count, file);
  if (written < count && size != 0)
    FSTWriterFiles::failed(file);
  return written;
}

int quorvFstFputc(int c, FILE *file) {
  int result = ::fputc(c, file);
  if (result == EOF)
    FSTWriterFiles::failed(file);
  return result;
}

int quorvFstFprintf(FILE *file, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = std::vfprintf(file, format, arguments);
  va_end(arguments);
  if (result < 0)
    FSTWriterFiles::failed(file);
  return result;
}

int quorvFstFflush(FILE *file) {
  int result = ::fflush(file);
  if (result != 0 && file)
    FSTWriterFiles::failed(file);
  return result;
}

int quorvFstFclose(FILE *file) {
  // A failed write the library did not look at leaves the stream's error
  // flag set; closing clears it.
  if (::ferror(file))
    FSTWriterFiles::failed(file);
  int result = ::fflush(file);
  if (result != 0)
    FSTWriterFiles::failed(file);
  FSTWriterFiles::forget(file);
  int closed = ::fclose(file);
  return result != 0 ? result : closed;
}

int quorvFstFseeko(FILE *file, off_t offset, int whence) {
  // Seeking writes out what the stream holds.
  int result = ::fseeko(file, offset, whence);
  if (result != 0)
    FSTWriterFiles::failed(file);
  return result;
}

int quorvFstFtruncate(int fd, off_t length) {
  int result = ::ftruncate(fd, length);
  if (result != 0)
    FSTWriterFiles::failedDescriptor(fd);
  return result;
}

void *quorvFstMmap(void *address, size_t length, int protection, int flags,
                   int fd, off_t offset) {
  // The library maps its side and scratch files after writing them. Where
  // those writes failed the file is short, and touching the mapping beyond
  // its end would kill the process: the library works on a copy in memory
  // instead, its trace already reported incomplete.
  struct stat status;
  if (!(flags & MAP_ANONYMOUS) && ::fstat(fd, &status) == 0 &&
      S_ISREG(status.st_mode) && status.st_size < off_t(offset + length)) {
    errno = EFBIG;
    FSTWriterFiles::failedDescriptor(fd);
    void *copy =
        ::mmap(address, length, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy != MAP_FAILED && status.st_size > offset) {
      size_t available = size_t(status.st_size - offset);
      if (::pread(fd, copy, available, offset) < 0)
        FSTWriterFiles::failedDescriptor(fd);
    }
    return copy;
  }
  return ::mmap(address, length, protection, flags, fd, offset);
}

} // extern "C"
