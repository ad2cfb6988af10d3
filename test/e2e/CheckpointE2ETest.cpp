//===- CheckpointE2ETest.cpp - Save and restore through the library -------===//
//
// A run restored from a checkpoint goes on as the original did, its trace
// the original's from the checkpoint's time on; a damaged or foreign file
// is refused with its one message and nothing restored; a checkpoint that
// cannot be written leaves the old file and its directory as they were.
// Runs whose messages are compared are children of their own.
//
//===----------------------------------------------------------------------===//

#include "CheckpointSupport.h"
#include "TraceControlScenario.h"

#include "gtest/gtest.h"

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

using namespace quorv::test;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t SavedAfter = 23;

/// The control model's run of `Steps` steps traced with `args`, saving a
/// checkpoint after step `SavedAfter` to `checkpoint` when it is not empty;
/// the storage after the last step goes to `storageOut`.
ChildResult originalRun(const std::string &args, const std::string &checkpoint,
                        const std::string &storageOut) {
  return runInChild([&] {
    TraceModelDescription model("ctl", controlTaps(), Capacity);
    TracedModel traced(model, args.c_str());
    for (size_t tap = 0; tap < model.numTaps(); ++tap)
      traced.setValue({tap, valueOf(model.bits(tap), 1000, tap)});
    traced.initialized();
    for (uint64_t step = 0; step < Steps; ++step) {
      writeStep(traced, step, 0);
      if (step == SavedAfter && !checkpoint.empty() &&
          tavRuntimeSaveCheckpoint(traced.header, checkpoint.c_str(), "host",
                                   4) != 0)
        return 3;
    }
    writeFile(storageOut, traced.storage(), model.info.numStateBytes);
    traced.remove();
    return 0;
  });
}

/// The rest of the run from `checkpoint`: restored before the
/// initialisation, then the steps after `SavedAfter`.
ChildResult restoredRun(const std::string &args, const std::string &checkpoint,
                        const std::string &storageOut) {
  return runInChild([&] {
    TraceModelDescription model("ctl", controlTaps(), Capacity);
    TracedModel traced(model, args.c_str());
    char host[8] = {};
    uint64_t hostBytes = 0;
    if (tavRuntimeRestoreCheckpoint(traced.header, checkpoint.c_str(), host,
                                    sizeof(host), &hostBytes) != 0)
      return 3;
    if (hostBytes != 4 || std::string(host) != "host")
      return 4;
    traced.initialized();
    for (uint64_t step = SavedAfter + 1; step < Steps; ++step)
      writeStep(traced, step, 0);
    writeFile(storageOut, traced.storage(), model.info.numStateBytes);
    traced.remove();
    return 0;
  });
}

// The restored run's file is the original run's from the checkpoint's time
// on, as a window opening there shows it: its first timestamp the saved
// time, with every value. The storage ends the same.
TEST(Checkpoint, RestoredRunGoesOnAsTheOriginal) {
  for (TraceFormat format : traceFormats()) {
    SCOPED_TRACE(format.suffix);
    ScratchDirectory dir;
    std::string checkpoint = dir.file("run.ckpt");
    std::string original = dir.file("original" + format.suffix);
    std::string restored = dir.file("restored" + format.suffix);
    std::string from = std::to_string(timeOf(SavedAfter));
    ChildResult first =
        originalRun(format.args(original) + ";traceStart=" + from, checkpoint,
                    dir.file("original.storage"));
    ASSERT_EQ(first.exitCode, 0);
    EXPECT_EQ(first.err, "");
    ChildResult second = restoredRun(format.args(restored) + ";debug",
                                     checkpoint, dir.file("restored.storage"));
    ASSERT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_NE(second.out.find("[TavRuntime] Restored checkpoint \"" +
                              checkpoint + "\" into instance 0 (saved at " +
                              from + " fs)\n"),
              std::string::npos)
        << second.out;
    ReadBack expected = readBack(format, original);
    ReadBack actual = readBack(format, restored);
    EXPECT_EQ(actual.error + expected.error, "");
    ASSERT_NE(expected.text.find("\n#" + from + "\n"), std::string::npos);
    // The FST writer lists a time's several changes of a signal in an order
    // of its own: there the waveforms are compared.
    if (format.isFST())
      EXPECT_EQ(show(actual.histories), show(expected.histories));
    else
      EXPECT_EQ(firstDifference(actual.text, expected.text), "");
    EXPECT_EQ(readWholeFile(dir.file("restored.storage")),
              readWholeFile(dir.file("original.storage")));
  }
}

// A model without instrumentation keeps no time: its checkpoint holds 0,
// and its storage and host state come back whole.
TEST(Checkpoint, UninstrumentedModelAndDebugLines) {
  ScratchDirectory dir;
  std::string path = dir.file("plain.ckpt");
  ChildResult result = runInChild([&] {
    static const TavRuntimeModelInfo plain = {TAV_RUNTIME_API_VERSION, 24,
                                              "plain", nullptr};
    TavState *one = tavRuntimeAllocateInstance(&plain, "debug");
    std::memset(one + 1, 0x5a, 24);
    if (tavRuntimeSaveCheckpoint(one, path.c_str(), nullptr, 0) != 0)
      return 3;
    TavState *two = tavRuntimeAllocateInstance(&plain, "debug");
    uint64_t hostBytes = 99;
    if (tavRuntimeRestoreCheckpoint(two, path.c_str(), nullptr, 0,
                                    &hostBytes) != 0 ||
        hostBytes != 0 || std::memcmp(one + 1, two + 1, 24) != 0)
      return 4;
    tavRuntimeDeleteInstance(two);
    tavRuntimeDeleteInstance(one);
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(debugLinesWith(result.out, "heckpoint"),
            "[TavRuntime] Saved checkpoint \"" + path +
                "\" of instance 0 at 0 fs\n"
                "[TavRuntime] Restored checkpoint \"" +
                path + "\" into instance 1 (saved at 0 fs)\n");
}

/// A small model of the damaged-file table, and another build of it (the
/// same name and size, a tap renamed).
std::vector<TapSpec> smallTaps(const char *name) {
  return {{{"a"}, 8}, {{name}, 16}};
}

struct DamagedCase {
  std::string name;
  /// The file's bytes, made from a good checkpoint's.
  std::string bytes;
  /// The error line after "[TavRuntime] ERROR: Checkpoint \"PATH\" ".
  std::string message;
  uint64_t hostCapacity = 16;
  /// What *hostBytes must hold afterwards (it starts at 12345).
  uint64_t hostBytes = 12345;
};

/// Restores every case into a fresh instance whose storage holds a pattern;
/// exit code 3 when a restore succeeded, 4 when it changed the storage or
/// the host buffer, 5 when *hostBytes is not as the case says.
ChildResult restoreEach(const std::vector<DamagedCase> &cases,
                        const std::string &path) {
  return runInChild([&] {
    TraceModelDescription model("small", smallTaps("b"), Capacity);
    for (const DamagedCase &c : cases) {
      writeFile(path, c.bytes.data(), c.bytes.size());
      TracedModel traced(model, nullptr);
      std::memset(traced.storage(), 0xa5, model.info.numStateBytes);
      char host[16];
      std::memset(host, 0x3c, sizeof(host));
      uint64_t hostBytes = 12345;
      if (tavRuntimeRestoreCheckpoint(traced.header, path.c_str(), host,
                                      c.hostCapacity, &hostBytes) == 0)
        return 3;
      for (uint64_t i = 0; i < model.info.numStateBytes; ++i)
        if (traced.storage()[i] != 0xa5)
          return 4;
      for (char byte : host)
        if (byte != 0x3c)
          return 4;
      if (hostBytes != c.hostBytes)
        return 5;
    }
    return 0;
  });
}

/// A checkpoint of `model` named `modelName`, saved in a child: its time
/// 77, its storage a pattern, with `hostBytes` bytes of host state.
std::string savedCheckpoint(const std::string &path, const char *modelName,
                            const char *tapName, uint64_t extraTaps = 0,
                            uint64_t hostBytes = 3) {
  ChildResult saved = runInChild([&] {
    std::vector<TapSpec> taps = smallTaps(tapName);
    for (uint64_t i = 0; i < extraTaps; ++i)
      taps.push_back({{"extra"}, 64});
    TraceModelDescription model(modelName, taps, Capacity);
    TracedModel traced(model, nullptr);
    for (uint64_t i = 0; i < model.info.numStateBytes; ++i)
      traced.storage()[i] = static_cast<unsigned char>(i * 7 + 1);
    traced.setTime(77);
    return tavRuntimeSaveCheckpoint(traced.header, path.c_str(), "xyzwvu",
                                    hostBytes) == 0
               ? 0
               : 3;
  });
  EXPECT_EQ(saved.exitCode, 0);
  return readWholeFile(path);
}

// Every truncation and a changed byte in each field are refused in the
// order the file is checked, each with its one line, and nothing is
// restored; so are files of another kind, version, model or build.
TEST(Checkpoint, DamagedAndForeignFilesAreRefused) {
  ScratchDirectory dir;
  std::string path = dir.file("bad.ckpt");
  std::string good = savedCheckpoint(path, "small", "b");
  // The layout: 16 bytes, the name, four 64-bit fields, 24 bytes of
  // storage, the host state, the checksum.
  const size_t nameAt = 16, fieldsAt = nameAt + 5, storageAt = fieldsAt + 32;
  const size_t hostAt = storageAt + 24, checksumAt = hostAt + 3;
  ASSERT_EQ(good.size(), checksumAt + 8);
  const std::string notACheckpoint = "is not a checkpoint file";
  const std::string truncated = "is damaged (truncated)";
  const std::string checksum = "is damaged (checksum mismatch)";

  std::vector<DamagedCase> cases;
  for (size_t length = 0; length < good.size(); ++length)
    cases.push_back({"truncated to " + std::to_string(length),
                     good.substr(0, length),
                     length < 8 ? notACheckpoint : truncated});
  cases.push_back({"a byte more", good + "x", truncated});
  struct Field {
    const char *name;
    size_t at;
    std::string message;
  };
  const Field fields[] = {
      {"magic", 3, notACheckpoint},
      {"version", 8, "has format version 129, this runtime reads version 1"},
      {"name length", 12, truncated},
      {"name", nameAt + 1, checksum},
      {"numStateBytes", fieldsAt, truncated},
      {"fingerprint", fieldsAt + 8, checksum},
      {"time", fieldsAt + 16, checksum},
      {"host state size", fieldsAt + 24, truncated},
      {"storage", storageAt + 9, checksum},
      {"host state", hostAt + 2, checksum},
      {"checksum", checksumAt + 7, checksum},
  };
  for (const Field &field : fields) {
    std::string bytes = good;
    bytes[field.at] = char(bytes[field.at] ^ 0x80);
    cases.push_back(
        {std::string("changed ") + field.name, bytes, field.message});
  }
  cases.push_back(
      {"another magic", "QTAVCKPX" + good.substr(8), notACheckpoint});
  cases.push_back({"another model",
                   savedCheckpoint(dir.file("other.ckpt"), "other", "b"),
                   "was saved from model \"other\" with 24 state bytes, not "
                   "from model \"small\" with 24 state bytes"});
  cases.push_back({"another size",
                   savedCheckpoint(dir.file("larger.ckpt"), "small", "b", 1),
                   "was saved from model \"small\" with 32 state bytes, not "
                   "from model \"small\" with 24 state bytes"});
  cases.push_back({"another build",
                   savedCheckpoint(dir.file("build.ckpt"), "small", "c"),
                   "was saved from another build of model \"small\""});
  cases.push_back({"host state too large", good,
                   "holds 3 bytes of host state, more than the 2 bytes given",
                   2, 3});

  ChildResult result = restoreEach(cases, path);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  std::vector<std::string> lines = linesOf(result.err);
  ASSERT_EQ(lines.size(), cases.size()) << result.err;
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(lines[i], "[TavRuntime] ERROR: Checkpoint \"" + path + "\" " +
                            cases[i].message)
        << cases[i].name;
}

// A path that cannot be read, or a null one, is an error line and -1.
TEST(Checkpoint, UnreadableAndNullPaths) {
  ScratchDirectory dir;
  std::string missing = dir.file("missing.ckpt");
  std::string fifo = dir.file("fifo.ckpt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ChildResult result = runInChild([&] {
    TraceModelDescription model("small", smallTaps("b"), Capacity);
    TracedModel traced(model, nullptr);
    int failures = 0;
    for (const std::string &path : {missing, fifo, dir.path})
      failures -= tavRuntimeRestoreCheckpoint(traced.header, path.c_str(),
                                              nullptr, 0, nullptr);
    failures -= tavRuntimeRestoreCheckpoint(traced.header, nullptr, nullptr, 0,
                                            nullptr);
    failures -= tavRuntimeSaveCheckpoint(traced.header, nullptr, nullptr, 0);
    return failures;
  });
  EXPECT_EQ(result.exitCode, 5);
  EXPECT_EQ(result.err, "[TavRuntime] ERROR: Cannot read checkpoint \"" +
                            missing +
                            "\": No such file or directory\n"
                            "[TavRuntime] ERROR: Cannot read checkpoint \"" +
                            fifo +
                            "\": not a regular file\n"
                            "[TavRuntime] ERROR: Cannot read checkpoint \"" +
                            dir.path +
                            "\": not a regular file\n"
                            "[TavRuntime] ERROR: Checkpoint path is null\n"
                            "[TavRuntime] ERROR: Checkpoint path is null\n");
}

struct WriteFailureCase {
  const char *name;
  /// Prepares the directory `dir` (which holds the old file `old.ckpt`)
  /// and returns the path to save to, or "" when it cannot be made here.
  std::function<std::string(const std::string &dir)> make;
  /// Set up in the child before the save.
  std::function<bool()> inChild;
  std::string reason;
  /// Saves as the unprivileged user nobody (root writes anywhere).
  bool asNobody = false;
};

/// Below a save's size (with its host state), above its message's.
bool limitFileSize() {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{512, 512};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Each failure is the one line; the old file keeps every byte, and nothing
// else is left in its directory.
TEST(Checkpoint, WriteFailuresLeaveTheOldFile) {
  auto old = [](const std::string &dir) { return dir + "/old.ckpt"; };
  const WriteFailureCase cases[] = {
      {"file size limit", old, limitFileSize, "File too large"},
      {"missing directory",
       [](const std::string &dir) { return dir + "/none/new.ckpt"; }, nullptr,
       "No such file or directory"},
      {"read-only directory",
       [old](const std::string &dir) {
         return ::chmod(dir.c_str(), 0555) == 0 ? old(dir) : "";
       },
       nullptr, "Permission denied", true},
      {"directory",
       [](const std::string &dir) {
         return ::mkdir((dir + "/sub").c_str(), 0700) == 0 ? dir + "/sub" : "";
       },
       nullptr, "not a regular file"},
      {"FIFO",
       [](const std::string &dir) {
         return ::mkfifo((dir + "/fifo").c_str(), 0600) == 0 ? dir + "/fifo"
                                                             : "";
       },
       nullptr, "not a regular file"},
      {"device node",
       [](const std::string &dir) {
         std::string node = dir + "/null";
         return ::geteuid() == 0 && ::mknod(node.c_str(), S_IFCHR | 0666,
                                            makedev(1, 3)) == 0
                    ? node
                    : "";
       },
       nullptr, "not a regular file"},
  };
  for (const WriteFailureCase &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    std::string oldBytes = savedCheckpoint(old(dir.path), "small", "b");
    std::string path = c.make(dir.path);
    if (path.empty()) {
      EXPECT_TRUE(std::string(c.name) == "device node" && ::geteuid() != 0);
      continue;
    }
    std::set<std::string> before = filesIn(dir.path);
    bool drop = c.asNobody && ::geteuid() == 0;
    if (drop)
      ::chmod(dir.path.c_str(), 0755 & ~0222);
    ChildResult result = runInChild([&] {
      if (drop && (::setgid(65534) != 0 || ::setuid(65534) != 0))
        return 4;
      if (c.inChild && !c.inChild())
        return 4;
      TraceModelDescription model("small", smallTaps("b"), Capacity);
      TracedModel traced(model, nullptr);
      static const char host[4096] = {};
      return tavRuntimeSaveCheckpoint(traced.header, path.c_str(), host,
                                      sizeof(host)) == -1
                 ? 0
                 : 3;
    });
    ::chmod(dir.path.c_str(), 0700);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "[TavRuntime] ERROR: Cannot write checkpoint \"" +
                              path + "\": " + c.reason + "\n");
    EXPECT_EQ(readWholeFile(old(dir.path)), oldBytes);
    EXPECT_EQ(filesIn(dir.path), before);
  }
}

// A full file system, on a small tmpfs of the test's own, in a mount
// namespace of the child's.
TEST(Checkpoint, FullFileSystemLeavesTheOldFile) {
  ScratchDirectory dir;
  ChildResult result = runInChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=64k") != 0)
      return 10;
    TraceModelDescription small("small", smallTaps("b"), Capacity);
    TraceModelDescription large("large", {{{"big"}, 1 << 20}}, Capacity);
    TracedModel one(small, nullptr), two(large, nullptr);
    std::string path = dir.file("ck");
    if (tavRuntimeSaveCheckpoint(one.header, path.c_str(), nullptr, 0) != 0)
      return 3;
    std::string before = readWholeFile(path);
    if (tavRuntimeSaveCheckpoint(two.header, path.c_str(), nullptr, 0) != -1)
      return 4;
    if (readWholeFile(path) != before || filesIn(dir.path).size() != 1)
      return 5;
    ::umount(dir.path.c_str());
    return 0;
  });
  if (result.exitCode == 10)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "[TavRuntime] ERROR: Cannot write checkpoint \"" +
                            dir.file("ck") + "\": No space left on device\n");
}

// Once the trace has begun, the restored storage would contradict it; an
// instance whose trace never opened takes the checkpoint even after its
// initialisation, its trace still to begin.
TEST(Checkpoint, RestoreRefusedOnceTheTraceBegan) {
  ScratchDirectory dir;
  std::string path = dir.file("ck");
  std::string trace = dir.file("t.vcd");
  savedCheckpoint(path, "small", "b");
  ChildResult result = runInChild([&] {
    TraceModelDescription model("small", smallTaps("b"), Capacity);
    TracedModel traced(model, ("vcd;traceFile=" + trace).c_str());
    TracedModel untraced(model, nullptr);
    TracedModel unopened(model, ("vcd;traceFile=" + dir.path).c_str());
    traced.initialized();
    untraced.initialized();
    unopened.initialized();
    char host[8];
    int results = tavRuntimeRestoreCheckpoint(traced.header, path.c_str(), host,
                                              8, nullptr);
    results =
        results * 2 + tavRuntimeRestoreCheckpoint(untraced.header, path.c_str(),
                                                  host, 8, nullptr);
    results =
        results * 2 + tavRuntimeRestoreCheckpoint(unopened.header, path.c_str(),
                                                  host, 8, nullptr);
    return results == -4 ? 0 : 3;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err,
            "[TavRuntime] WARNING: Unable to open VCD trace file \"" +
                dir.path +
                "\" for writing. No trace will be produced.\n"
                "[TavRuntime] ERROR: Cannot restore checkpoint \"" +
                path +
                "\" into instance 0 of model \"small\": its trace has "
                "begun\n");
}

} // namespace
