//===- Checkpoint.h - An instance's storage saved to a file ----*- C++ -*-===//
//
// A checkpoint file holds the model storage of one instance, its time and
// some bytes of the host's own state, with what identifies the model build
// they belong to. Little-endian, version 1:
//
//   bytes 0-7    the magic "QTAVCKPT"
//   bytes 8-11   the format version, unsigned 32-bit
//   bytes 12-15  L, the length of the model name
//   L bytes      the model name as messages show it, without a NUL
//   8 bytes      numStateBytes (S)
//   8 bytes      the fingerprint of the model description
//   8 bytes      the time in fs (0 for a model without instrumentation)
//   8 bytes      the size of the host state (H)
//   S bytes      the storage
//   H bytes      the host state
//   8 bytes      XXH64 (seed 0) of every byte before it
//
// A file is written beside the one it replaces and renamed over it, so a
// reader never meets one half-written under its name, and one that cannot
// be written leaves the old one as it was.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_CHECKPOINT_H
#define QUORV_TAV_RUNTIME_CHECKPOINT_H

#include "quorv/TavRuntime.h"
#include "support/ThreadSafety.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorv::tav::runtime::impl {

/// What a checkpoint records of the model it was saved from.
struct CheckpointModel {
  /// The name as messages show it.
  std::string name;
  uint64_t numStateBytes;
  /// The API version, the storage size, the name (a null one apart), and
  /// every tap's place, width and names: a build whose storage or taps
  /// moved has another.
  uint64_t fingerprint;

  static CheckpointModel of(const TavRuntimeModelInfo &modelInfo);
};

/// The format version this runtime writes and reads.
constexpr uint32_t CheckpointVersion = 1;

/// The new file a checkpoint is being written to before it is renamed into
/// place: what a fatal error removes when the write cannot complete in time.
class NewCheckpointFile {
public:
  NewCheckpointFile() = default;
  NewCheckpointFile(const NewCheckpointFile &) = delete;
  NewCheckpointFile &operator=(const NewCheckpointFile &) = delete;

  void set(std::string newPath) EXCLUDES(lock);
  void clear() EXCLUDES(lock);
  /// Fatal path: removes the file, if one is being written, and keeps it
  /// from being renamed into place. Waits for the lock until `deadline` at
  /// most.
  void removeBefore(std::chrono::steady_clock::time_point deadline)
      EXCLUDES(lock);

private:
  Mutex lock;
  std::string path GUARDED_BY(lock);
};

/// Writes the checkpoint of `storage` (the model's numStateBytes) at `time`,
/// with `hostBytes` bytes of host state at `hostData`, to `path`. On failure
/// prints the one error line and returns false, with the file at `path`, if
/// any, as it was and nothing left beside it.
/// `newFile`, if not null, records the new file while it is written.
/// Not signal-safe: allocates, and waits for the disk.
bool writeCheckpointFile(const std::string &path, const CheckpointModel &model,
                         uint64_t time, const void *storage,
                         const void *hostData, uint64_t hostBytes,
                         NewCheckpointFile *newFile = nullptr);

/// Reads the checkpoint at `path`, checks that it is whole and of `model`,
/// and copies its storage into `storage` and its host state, if it fits in
/// `hostCapacity` bytes, into `hostData`; sets `*hostBytes` (if not null)
/// to the saved host state's size, also when it does not fit. Returns the
/// saved time, or nothing after one error line, with `storage` and
/// `hostData` unchanged.
std::optional<uint64_t> readCheckpointFile(const std::string &path,
                                           const CheckpointModel &model,
                                           void *storage, void *hostData,
                                           uint64_t hostCapacity,
                                           uint64_t *hostBytes);

} // namespace quorv::tav::runtime::impl

#endif
