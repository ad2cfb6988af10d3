//===- Checkpoint.cpp - An instance's storage saved to a file -------------===//

#include "runtime/Checkpoint.h"
#include "support/ErrorText.h"
#include "support/FilePaths.h"
#include "support/Messages.h"
#include "support/XXH64.h"
#include "trace/SignalHierarchy.h"

#include "llvm/Support/Endian.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quorv::tav::runtime::impl {

namespace {

constexpr char Magic[8] = {'Q', 'T', 'A', 'V', 'C', 'K', 'P', 'T'};
// The magic, the version and the name's length.
constexpr size_t PrefixBytes = 16;
// numStateBytes, the fingerprint, the time and the host state's size.
constexpr size_t FieldBytes = 32;
constexpr size_t ChecksumBytes = 8;

// Makes the names of files being written unique within the process; the
// process ID tells processes apart.
std::atomic<uint64_t> newFileCounterGlobal{0};

void put32(std::string &out, uint32_t value) {
  out.append(reinterpret_cast<const char *>(&value), sizeof(value));
}
void put64(std::string &out, uint64_t value) {
  out.append(reinterpret_cast<const char *>(&value), sizeof(value));
}
bool cannotWrite(const std::string &path, const char *reason) {
  printError("Cannot write checkpoint " + quoted(path) + ": " + reason);
  return false;
}
bool cannotWrite(const std::string &path, int error) {
  return cannotWrite(path, ErrorText(error).c_str());
}

std::nullopt_t cannotRead(const std::string &path, const char *reason) {
  printError("Cannot read checkpoint " + quoted(path) + ": " + reason);
  return std::nullopt;
}
std::nullopt_t cannotRead(const std::string &path, int error) {
  return cannotRead(path, ErrorText(error).c_str());
}
std::nullopt_t damaged(const std::string &path, const char *detail) {
  printError("Checkpoint " + quoted(path) + " is damaged (" + detail + ")");
  return std::nullopt;
}

/// Writes every byte of `pieces`, advancing them; 0 or the errno.
int writeAll(int fd, iovec *pieces, int count) {
  while (count > 0) {
    ssize_t written = ::writev(fd, pieces, std::min(count, IOV_MAX));
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0)
      return errno;
    size_t left = size_t(written);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char *>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return 0;
}

/// Reads `size` bytes at `offset`; false with errno set on a failure, and
/// with errno 0 when the file ends first.
bool readAll(int fd, unsigned char *out, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t got = ::pread(fd, out, size, offset);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      if (got == 0)
        errno = 0;
      return false;
    }
    out += got;
    size -= size_t(got);
    offset += got;
  }
  return true;
}

/// The bytes of a whole file: mapped, which spares the copy that a read
/// makes into memory of its own (and its page faults), or else read.
class FileBytes {
public:
  FileBytes() = default;
  ~FileBytes() {
    if (mapped)
      ::munmap(mapped, size);
  }
  FileBytes(const FileBytes &) = delete;
  FileBytes &operator=(const FileBytes &) = delete;

  /// False with errno set (0 when the file ended first).
  bool load(int fd, size_t fileSize) {
    size = fileSize;
    void *mapping =
        ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (mapping != MAP_FAILED) {
      mapped = mapping;
      bytes = static_cast<const unsigned char *>(mapping);
      return true;
    }
    copy.reset(new unsigned char[size]);
    bytes = copy.get();
    return readAll(fd, copy.get(), size, 0);
  }
  const unsigned char *get() const { return bytes; }

private:
  void *mapped = nullptr;
  size_t size = 0;
  std::unique_ptr<unsigned char[]> copy;
  const unsigned char *bytes = nullptr;
};

/// Closes the descriptor when it goes.
struct Descriptor {
  int fd;
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0)
      ::close(fd);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
};

} // namespace

CheckpointModel CheckpointModel::of(const TavRuntimeModelInfo &modelInfo) {
  XXH64 hash;
  auto add = [&hash](uint64_t value) { hash.update(&value, sizeof(value)); };
  auto addText = [&](const char *text) {
    size_t length = std::strlen(text);
    add(length);
    hash.update(text, length);
  };
  add(modelInfo.apiVersion);
  add(modelInfo.numStateBytes);
  // Apart from every name: a null one, and no instrumentation.
  if (modelInfo.modelName)
    addText(modelInfo.modelName);
  else
    add(UINT64_MAX);
  if (const TavModelTraceInfo *traceInfo = modelInfo.traceInfo) {
    add(traceInfo->numTraceTaps);
    for (uint64_t i = 0; i < traceInfo->numTraceTaps; ++i) {
      add(traceInfo->traceTaps[i].stateOffset);
      add(traceInfo->traceTaps[i].typeBits);
    }
    forEachTapName(*traceInfo, [&](uint64_t tap, uint64_t nameOffset) {
      add(tap);
      addText(traceInfo->traceTapNames + nameOffset);
    });
  } else {
    add(UINT64_MAX);
  }
  return {shownModelName(modelInfo.modelName).str(), modelInfo.numStateBytes,
          hash.digest()};
}

void NewCheckpointFile::set(std::string newPath) {
  MutexLock held(lock);
  path = std::move(newPath);
}

void NewCheckpointFile::clear() {
  MutexLock held(lock);
  path.clear();
}

void NewCheckpointFile::removeBefore(
    std::chrono::steady_clock::time_point deadline) {
  if (!lock.tryLockUntil(deadline))
    return;
  // Renamed already, it is complete; otherwise the rename fails once the
  // file is gone.
  if (!path.empty())
    ::unlink(path.c_str());
  path.clear();
  lock.unlock();
}

bool writeCheckpointFile(const std::string &path, const CheckpointModel &model,
                         uint64_t time, const void *storage,
                         const void *hostData, uint64_t hostBytes,
                         NewCheckpointFile *newFile) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) {
    // Renaming over a directory, a FIFO or a device would replace what the
    // host meant to be written to, not a file of ours.
    if (!S_ISREG(status.st_mode))
      return cannotWrite(path, "not a regular file");
  } else if (errno != ENOENT) {
    return cannotWrite(path, errno);
  }
  std::string directory = directoryOf(path);
  Descriptor directoryFd(
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directoryFd.fd < 0)
    return cannotWrite(path, errno);

  std::string name;
  int fd = -1;
  do {
    name = ".tav-checkpoint-" + std::to_string(::getpid()) + "-" +
           std::to_string(newFileCounterGlobal.fetch_add(1)) + ".tmp";
    fd = ::openat(directoryFd.fd, name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EEXIST);
  if (fd < 0)
    return cannotWrite(path, errno);
  if (newFile)
    newFile->set(directory + "/" + name);

  std::string head(Magic, sizeof(Magic));
  put32(head, CheckpointVersion);
  put32(head, uint32_t(model.name.size()));
  head += model.name;
  put64(head, model.numStateBytes);
  put64(head, model.fingerprint);
  put64(head, time);
  put64(head, hostBytes);
  XXH64 hash;
  hash.update(head.data(), head.size());
  hash.update(storage, model.numStateBytes);
  hash.update(hostData, hostBytes);
  uint64_t checksum = hash.digest();
  iovec pieces[4] = {
      {head.data(), head.size()},
      {const_cast<void *>(storage), model.numStateBytes},
      {const_cast<void *>(hostData), hostBytes},
      {&checksum, sizeof(checksum)},
  };
  int error = writeAll(fd, pieces, 4);
  if (error == 0 && ::fsync(fd) != 0)
    error = errno;
  if (::close(fd) != 0 && error == 0)
    error = errno;
  if (error == 0 &&
      ::renameat(directoryFd.fd, name.c_str(), AT_FDCWD, path.c_str()) != 0)
    error = errno;
  if (error != 0)
    ::unlinkat(directoryFd.fd, name.c_str(), 0);
  if (newFile)
    newFile->clear();
  if (error != 0)
    return cannotWrite(path, error);
  // The rename itself is durable only once the directory is.
  if (::fsync(directoryFd.fd) != 0)
    return cannotWrite(path, errno);
  return true;
}

std::optional<uint64_t> readCheckpointFile(const std::string &path,
                                           const CheckpointModel &model,
                                           void *storage, void *hostData,
                                           uint64_t hostCapacity,
                                           uint64_t *hostBytes) {
  // Not blocking on a FIFO, whose open waits for a writer.
  Descriptor file(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd < 0)
    return cannotRead(path, errno);
  struct stat status;
  if (::fstat(file.fd, &status) != 0)
    return cannotRead(path, errno);
  if (!S_ISREG(status.st_mode))
    return cannotRead(path, "not a regular file");
  uint64_t realSize = uint64_t(status.st_size);
  // A file that ends before what fstat said has shrunk meanwhile.
  auto readFailed = [&path] {
    return errno == 0 ? damaged(path, "truncated") : cannotRead(path, errno);
  };

  // The fields that tell how long the file should be are read first, so
  // that a file of something else is not read whole.
  unsigned char prefix[PrefixBytes];
  size_t prefixSize = size_t(std::min<uint64_t>(realSize, PrefixBytes));
  if (!readAll(file.fd, prefix, prefixSize, 0))
    return readFailed();
  if (prefixSize < sizeof(Magic) ||
      std::memcmp(prefix, Magic, sizeof(Magic)) != 0) {
    printError("Checkpoint " + quoted(path) + " is not a checkpoint file");
    return std::nullopt;
  }
  if (prefixSize < 12)
    return damaged(path, "truncated");
  uint32_t version = llvm::support::endian::read32le(prefix + 8);
  if (version != CheckpointVersion) {
    printError("Checkpoint " + quoted(path) + " has format version " +
               std::to_string(version) + ", this runtime reads version " +
               std::to_string(CheckpointVersion));
    return std::nullopt;
  }
  if (prefixSize < PrefixBytes)
    return damaged(path, "truncated");
  uint64_t nameSize = llvm::support::endian::read32le(prefix + 12);
  uint64_t fieldsAt = PrefixBytes + nameSize;
  unsigned char fields[FieldBytes];
  if (realSize < fieldsAt + FieldBytes)
    return damaged(path, "truncated");
  if (!readAll(file.fd, fields, FieldBytes, off_t(fieldsAt)))
    return readFailed();
  uint64_t numStateBytes = llvm::support::endian::read64le(fields);
  uint64_t savedHostBytes = llvm::support::endian::read64le(fields + 24);
  uint64_t declaredSize;
  if (__builtin_add_overflow(fieldsAt + FieldBytes + ChecksumBytes,
                             numStateBytes, &declaredSize) ||
      __builtin_add_overflow(declaredSize, savedHostBytes, &declaredSize) ||
      declaredSize != realSize)
    return damaged(path, "truncated");

  FileBytes bytes;
  if (!bytes.load(file.fd, realSize))
    return readFailed();
  XXH64 hash;
  hash.update(bytes.get(), realSize - ChecksumBytes);
  // The checksum covers what was read last; a file that changed since its
  // first fields were read does not match them.
  if (hash.digest() != llvm::support::endian::read64le(bytes.get() + realSize -
                                                       ChecksumBytes) ||
      std::memcmp(bytes.get(), prefix, PrefixBytes) != 0 ||
      std::memcmp(bytes.get() + fieldsAt, fields, FieldBytes) != 0)
    return damaged(path, "checksum mismatch");

  std::string savedName(
      reinterpret_cast<const char *>(bytes.get()) + PrefixBytes, nameSize);
  if (savedName != model.name || numStateBytes != model.numStateBytes) {
    printError("Checkpoint " + quoted(path) + " was saved from model \"" +
               savedName + "\" with " + std::to_string(numStateBytes) +
               " state bytes, not from model \"" + model.name + "\" with " +
               std::to_string(model.numStateBytes) + " state bytes");
    return std::nullopt;
  }
  if (llvm::support::endian::read64le(fields + 8) != model.fingerprint) {
    printError("Checkpoint " + quoted(path) +
               " was saved from another build of model \"" + model.name + "\"");
    return std::nullopt;
  }
  if (hostBytes)
    *hostBytes = savedHostBytes;
  if (savedHostBytes > hostCapacity) {
    printError("Checkpoint " + quoted(path) + " holds " +
               std::to_string(savedHostBytes) +
               " bytes of host state, more than the " +
               std::to_string(hostCapacity) + " bytes given");
    return std::nullopt;
  }
  const unsigned char *saved = bytes.get() + fieldsAt + FieldBytes;
  std::memcpy(storage, saved, numStateBytes);
  if (savedHostBytes > 0)
    std::memcpy(hostData, saved + numStateBytes, savedHostBytes);
  return llvm::support::endian::read64le(fields + 16);
}

} // namespace quorv::tav::runtime::impl
