//===- EncoderBench.cpp - The VCD encoder beside the write limit ----------===//
//
// `VCDTraceEncoder::encode` on prepared full buffers of the workload, into a
// file, next to what the same bytes cost when they are ready-made: written
// in 1 MiB chunks through a stream with a 32 KiB buffer (the limit of the
// kernel's write), and copied with memcpy into a reused buffer.
// Encoding into /dev/null shows the text generation alone, and a trace of
// a tenth of the signals what skipping the records of the others costs.
//
// `SAIFTraceEncoder::encode` counts the switching activity of the same
// buffers, writing no text; beside the VCD encoder pass by pass on one
// thread's clock, it must take at most 0.6 of its time.
//
// In a build with FST output, `FSTTraceEncoder` writes the same buffers,
// pass after pass later in time, into one FST file per iteration, long
// enough for several block flushes, closing included: with the writer
// library's own flush and with ours on 1 to 8 threads, whose file must be
// the library's byte for byte.
//
//===----------------------------------------------------------------------===//

#include "BenchSupport.h"
#include "EncoderHandOff.h"
#include "ExposedSAIFTraceEncoder.h"
#include "ExposedVCDTraceEncoder.h"
#include "StateBlock.h"
#include "Text.h"
#include "Workload.h"
#if QUORV_LIBFST_ENABLED
#include "ExposedFSTTraceEncoder.h"
#endif

#include <cstdio>
#include <fstream>
#include <memory>

using namespace quorv::bench;
using namespace quorv::test;
using quorv::tav::runtime::impl::TraceBuffer;
using quorv::tav::runtime::impl::TraceCoverage;
using quorv::tav::runtime::impl::TraceStepMarker;

namespace {

constexpr uint32_t PreparedBuffers = 8;
constexpr size_t ChunkBytes = 1 << 20;
constexpr size_t StreamBufferBytes = 32768;

/// Full buffers of the workload, with the step markers the base records;
/// and the VCD text of one pass over them, header excluded.
struct PreparedTrace {
  std::vector<TraceBuffer> buffers;
  uint64_t records = 0;
  std::string text;
};

std::vector<TraceBuffer> fillBuffers(uint64_t &records) {
  std::vector<TraceBuffer> buffers;
  TraceBuffer current(BufferCapacity);
  current.firstStep = 0;
  current.firstTime = 0;
  int64_t stepCount = 0;
  uint64_t time = 0;
  uint32_t fill = 0;
  uint64_t recordsInCurrent = 0;
  const std::vector<SignalLayout> &layouts = signalLayouts();
  for (uint64_t cycle = 0; buffers.size() < PreparedBuffers; ++cycle) {
    for (uint32_t step = 0; step < StepsPerCycle; ++step) {
      time += TimePerStep;
      forEachChange(cycle, step, [&](uint32_t signal) {
        uint32_t valueWords = layouts[signal].valueWords;
        if (fill + 1 + valueWords > BufferCapacity) {
          current.size = fill;
          if (buffers.size() < PreparedBuffers) {
            buffers.push_back(std::move(current));
            records += recordsInCurrent;
          }
          current = TraceBuffer(BufferCapacity);
          current.firstStep = stepCount;
          current.firstTime = time - TimePerStep;
          fill = 0;
          recordsInCurrent = 0;
        }
        current.data[fill] = signal;
        for (uint32_t w = 0; w < valueWords; ++w)
          current.data[fill + 1 + w] = signalValue(cycle, signal, w);
        fill += 1 + valueWords;
        ++recordsInCurrent;
      });
      ++stepCount;
      std::vector<TraceStepMarker> &markers = current.stepMarkers;
      if (fill == 0) {
        current.firstStep = stepCount;
        current.firstTime = time;
      } else if (!markers.empty() && markers.back().offset == fill) {
        ++markers.back().numSteps;
        markers.back().time = time;
      } else {
        markers.push_back({fill, time, 1});
      }
    }
  }
  return buffers;
}

const PreparedTrace &preparedTrace() {
  static const PreparedTrace trace = [] {
    PreparedTrace result;
    result.buffers = fillBuffers(result.records);
    std::string path = benchFile("capture");
    StateBlock state(workloadModel());
    ExposedVCDTraceEncoder encoder(&workloadModel().info, state.header(), path,
                                   false);
    encoder.initialize(state.header());
    uint64_t headerBytes = fileSize(path);
    encoder.startUpWorker();
    for (TraceBuffer &buffer : result.buffers)
      encoder.encode(buffer);
    encoder.windDownWorker();
    result.text = readWholeFile(path).substr(headerBytes);
    encoder.finalize(state.header());
    std::remove(path.c_str());
    return result;
  }();
  return trace;
}

void reportPass(benchmark::State &state, const PreparedTrace &trace) {
  state.SetBytesProcessed(int64_t(state.iterations() * trace.text.size()));
  state.counters["records"] = double(trace.records);
  state.counters["pass_bytes"] = double(trace.text.size());
}

/// Encodes every prepared buffer once, which grows what the encoder keeps
/// to its size for good, then once per iteration, counting the
/// allocations of the iterations.
template <typename Encoder>
void encodePasses(benchmark::State &state, Encoder &encoder,
                  PreparedTrace &trace) {
  for (TraceBuffer &buffer : trace.buffers)
    encoder.encode(buffer);
  uint64_t allocations = allocationCount();
  for (auto _ : state)
    for (TraceBuffer &buffer : trace.buffers)
      encoder.encode(buffer);
  allocations = allocationCount() - allocations;
  state.counters["allocs_per_buffer"] =
      double(allocations) / double(state.iterations() * PreparedBuffers);
}

/// Encodes every prepared buffer per iteration into `path`, of the trace
/// that `coverage` restricts.
void encodeInto(benchmark::State &state, const std::string &path,
                const TraceCoverage &coverage = TraceCoverage()) {
  PreparedTrace &trace = const_cast<PreparedTrace &>(preparedTrace());
  StateBlock storage(workloadModel());
  {
    ExposedVCDTraceEncoder encoder(&workloadModel().info, storage.header(),
                                   path, false);
    encoder.setCoverage(coverage);
    encoder.initialize(storage.header());
    encoder.startUpWorker();
    encodePasses(state, encoder, trace);
    encoder.windDownWorker();
    encoder.finalize(storage.header());
  }
  reportPass(state, trace);
}

void BM_EncoderVCD(benchmark::State &state) {
  std::string path = benchFile("encoder");
  encodeInto(state, path);
  std::remove(path.c_str());
}
BENCHMARK(BM_EncoderVCD)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EncoderToDevNull(benchmark::State &state) {
  encodeInto(state, "/dev/null");
}
BENCHMARK(BM_EncoderToDevNull)->UseRealTime()->Unit(benchmark::kMillisecond);

/// Six of the workload's 72 lanes and four signals of a seventh: 52 of its
/// 514 signals, a tenth, of every width.
TraceCoverage selectedLanes() {
  TraceCoverage coverage;
  coverage.scopePatterns = {"unit0/lane0",       "unit0/lane1",
                            "unit0/lane2",       "unit0/lane3",
                            "unit0/lane4",       "unit0/lane5",
                            "unit1/lane0/sig64", "unit1/lane0/sig72",
                            "unit1/lane0/sig80", "unit1/lane0/sig88"};
  return coverage;
}
constexpr double SelectedSignals = 52;

/// The same buffers, of which the worker encodes the records of the
/// selected signals only and skips the others.
void BM_EncoderVCDSelected(benchmark::State &state) {
  std::string path = benchFile("encoder-selected");
  encodeInto(state, path, selectedLanes());
  std::remove(path.c_str());
}
BENCHMARK(BM_EncoderVCDSelected)->UseRealTime()->Unit(benchmark::kMillisecond);

/// The full trace and the selected one pass by pass in turn, each pass timed
/// on the thread's CPU clock, so that drift of the clock rate and of the
/// machine's load hits both alike.
void BM_PairedEncoderVCDSelected(benchmark::State &state) {
  PreparedTrace &trace = const_cast<PreparedTrace &>(preparedTrace());
  std::string fullPath = benchFile("encoder-paired-full"),
              selectedPath = benchFile("encoder-paired-selected");
  StateBlock storage(workloadModel());
  double fullCpu = 0, selectedCpu = 0;
  {
    ExposedVCDTraceEncoder full(&workloadModel().info, storage.header(),
                                fullPath, false);
    ExposedVCDTraceEncoder selected(&workloadModel().info, storage.header(),
                                    selectedPath, false);
    selected.setCoverage(selectedLanes());
    for (ExposedVCDTraceEncoder *encoder : {&full, &selected}) {
      encoder->initialize(storage.header());
      encoder->startUpWorker();
      for (TraceBuffer &buffer : trace.buffers)
        encoder->encode(buffer);
    }
    bool fullFirst = true;
    for (auto _ : state) {
      ExposedVCDTraceEncoder *first = fullFirst ? &full : &selected;
      ExposedVCDTraceEncoder *second = fullFirst ? &selected : &full;
      double cpu0 = threadCpuSeconds();
      for (TraceBuffer &buffer : trace.buffers)
        first->encode(buffer);
      double cpu1 = threadCpuSeconds();
      for (TraceBuffer &buffer : trace.buffers)
        second->encode(buffer);
      double cpu2 = threadCpuSeconds();
      fullCpu += fullFirst ? cpu1 - cpu0 : cpu2 - cpu1;
      selectedCpu += fullFirst ? cpu2 - cpu1 : cpu1 - cpu0;
      fullFirst = !fullFirst;
    }
    for (ExposedVCDTraceEncoder *encoder : {&full, &selected}) {
      encoder->windDownWorker();
      encoder->finalize(storage.header());
    }
  }
  std::remove(fullPath.c_str());
  std::remove(selectedPath.c_str());
  state.counters["selected_per_full"] = selectedCpu / fullCpu;
}
BENCHMARK(BM_PairedEncoderVCDSelected)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/// The switching activity of every prepared buffer per iteration; the file
/// is written once, at the end.
void BM_EncoderSAIF(benchmark::State &state) {
  PreparedTrace &trace = const_cast<PreparedTrace &>(preparedTrace());
  std::string path = benchFile("encoder", ".saif");
  StateBlock storage(workloadModel());
  {
    ExposedSAIFTraceEncoder encoder(&workloadModel().info, storage.header(),
                                    path, false);
    encoder.initialize(storage.header());
    encoder.startUpWorker();
    encodePasses(state, encoder, trace);
    encoder.finalize(storage.header());
  }
  state.counters["file_bytes"] = double(fileSize(path));
  std::remove(path.c_str());
  state.counters["records"] = double(trace.records);
}
BENCHMARK(BM_EncoderSAIF)->UseRealTime()->Unit(benchmark::kMillisecond);

/// The VCD encoder into its file and the SAIF encoder pass by pass in turn,
/// each pass timed on the thread's CPU clock, so that drift of the clock
/// rate and of the machine's load hits both alike.
void BM_PairedEncoderSAIF(benchmark::State &state) {
  PreparedTrace &trace = const_cast<PreparedTrace &>(preparedTrace());
  std::string vcdPath = benchFile("encoder-paired-vcd"),
              saifPath = benchFile("encoder-paired", ".saif");
  StateBlock storage(workloadModel());
  double vcdCpu = 0, saifCpu = 0;
  {
    ExposedVCDTraceEncoder vcd(&workloadModel().info, storage.header(), vcdPath,
                               false);
    ExposedSAIFTraceEncoder saif(&workloadModel().info, storage.header(),
                                 saifPath, false);
    vcd.initialize(storage.header());
    vcd.startUpWorker();
    saif.initialize(storage.header());
    saif.startUpWorker();
    for (TraceBuffer &buffer : trace.buffers) {
      vcd.encode(buffer);
      saif.encode(buffer);
    }
    bool vcdFirst = true;
    for (auto _ : state) {
      double cpu0 = threadCpuSeconds();
      for (TraceBuffer &buffer : trace.buffers)
        vcdFirst ? vcd.encode(buffer) : saif.encode(buffer);
      double cpu1 = threadCpuSeconds();
      for (TraceBuffer &buffer : trace.buffers)
        vcdFirst ? saif.encode(buffer) : vcd.encode(buffer);
      double cpu2 = threadCpuSeconds();
      vcdCpu += vcdFirst ? cpu1 - cpu0 : cpu2 - cpu1;
      saifCpu += vcdFirst ? cpu2 - cpu1 : cpu1 - cpu0;
      vcdFirst = !vcdFirst;
    }
    vcd.windDownWorker();
    vcd.finalize(storage.header());
    saif.finalize(storage.header());
  }
  std::remove(vcdPath.c_str());
  std::remove(saifPath.c_str());
  double records = double(trace.records) * double(state.iterations());
  state.counters["saif_per_vcd"] = saifCpu / vcdCpu;
  state.counters["saif_ns_per_record"] = saifCpu * 1e9 / records;
  state.counters["vcd_ns_per_record"] = vcdCpu * 1e9 / records;
}
BENCHMARK(BM_PairedEncoderSAIF)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BufferedWriteLimit(benchmark::State &state) {
  const PreparedTrace &trace = preparedTrace();
  std::string path = benchFile("limit");
  {
    auto streamBuffer = std::make_unique<char[]>(StreamBufferBytes);
    std::ofstream file;
    file.rdbuf()->pubsetbuf(streamBuffer.get(), StreamBufferBytes);
    file.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    const std::string &text = trace.text;
    for (auto _ : state)
      for (size_t at = 0; at < text.size(); at += ChunkBytes)
        file.write(text.data() + at,
                   std::streamsize(std::min(ChunkBytes, text.size() - at)));
    file.close();
  }
  std::remove(path.c_str());
  reportPass(state, trace);
}
BENCHMARK(BM_BufferedWriteLimit)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MemcpyLimit(benchmark::State &state) {
  const PreparedTrace &trace = preparedTrace();
  const std::string &text = trace.text;
  std::vector<char> target(ChunkBytes);
  for (auto _ : state) {
    for (size_t at = 0; at < text.size(); at += ChunkBytes)
      std::memcpy(target.data(), text.data() + at,
                  std::min(ChunkBytes, text.size() - at));
    benchmark::ClobberMemory();
  }
  reportPass(state, trace);
}
BENCHMARK(BM_MemcpyLimit)->UseRealTime()->Unit(benchmark::kMillisecond);

#if QUORV_LIBFST_ENABLED
/// Bytes of the writer library's block memory that a pass takes: per change
/// a link word, a time varint (one byte here) and a byte per bit.
double fstBlockBytesPerPass(const PreparedTrace &trace) {
  double bytes = 0;
  const std::vector<SignalLayout> &layouts = signalLayouts();
  for (const TraceBuffer &buffer : trace.buffers)
    for (uint32_t at = 0; at < buffer.size;) {
      uint32_t signal = uint32_t(buffer.data[at]);
      bytes += 5 + signalBits(signal);
      at += 1 + layouts[signal].valueWords;
    }
  return bytes;
}

/// Steps and time of a pass over the prepared buffers, with a step between
/// passes.
std::pair<int64_t, uint64_t> passSpan(const PreparedTrace &trace) {
  int64_t steps = 0;
  uint64_t time = 0;
  for (const TraceBuffer &buffer : trace.buffers) {
    int64_t step = buffer.firstStep;
    for (const TraceStepMarker &marker : buffer.stepMarkers) {
      step += marker.numSteps;
      time = std::max(time, marker.time);
    }
    steps = std::max(steps, step);
  }
  return {steps + 1, time + uint64_t(TimePerStep)};
}

/// Moves the prepared buffers `passes` spans later in steps and time.
void shiftTrace(PreparedTrace &trace, std::pair<int64_t, uint64_t> span,
                int64_t passes) {
  for (TraceBuffer &buffer : trace.buffers) {
    buffer.firstStep += span.first * passes;
    buffer.firstTime += span.second * uint64_t(passes);
    for (TraceStepMarker &marker : buffer.stepMarkers)
      marker.time += span.second * uint64_t(passes);
  }
}

/// XORs every value word of the prepared buffers with `key`, so that each
/// pass writes values of its own, as a longer run would.
void flipValues(PreparedTrace &trace, uint64_t key) {
  const std::vector<SignalLayout> &layouts = signalLayouts();
  for (TraceBuffer &buffer : trace.buffers)
    for (uint32_t at = 0; at < buffer.size;) {
      uint32_t words = layouts[buffer.data[at]].valueWords;
      for (uint32_t w = 1; w <= words; ++w)
        buffer.data[at + w] ^= key;
      at += 1 + words;
    }
}

uint64_t passKey(int64_t pass) {
  return pass ? uint64_t(pass) * 0x9e3779b97f4a7c15ULL : 0;
}

/// A digest of the file without the date of its writing (bytes 202 to 320
/// of the header block).
uint64_t fileDigest(const std::string &path) {
  std::string bytes = readWholeFile(path);
  uint64_t digest = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (i < 202 || i >= 321)
      digest =
          (digest ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ULL;
  return digest;
}

/// Digests of the files that the writer library's own flush writes.
uint64_t libraryFileDigestGlobal = 0;
uint64_t libraryRunDigestGlobal = 0;

/// One FST file per iteration, long enough for `fstBlocks()` block flushes
/// and the last one at closing, flushed on `threads` threads (0: the writer
/// library's own loop, the reference). The declarations and initial values
/// are untimed; the value changes and the closing are timed.
void BM_EncoderFST(benchmark::State &state) {
  PreparedTrace &trace = const_cast<PreparedTrace &>(preparedTrace());
  uint32_t threads = uint32_t(state.range(0));
  std::string path = benchFile("encoder", ".fst");
  int64_t passes = int64_t(double(fstBlocks()) * FSTBlockBytes /
                           fstBlockBytesPerPass(trace)) +
                   1;
  std::pair<int64_t, uint64_t> span = passSpan(trace);
  uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    StateBlock storage(workloadModel());
    ExposedFSTTraceEncoder encoder(&workloadModel().info, storage.header(),
                                   path, threads);
    encoder.initialize(storage.header());
    encoder.startUpWorker();
    state.ResumeTiming();
    uint64_t before = 0;
    for (int64_t pass = 0; pass < passes; ++pass) {
      // The first blocks size the packer's memory for good.
      if (pass == passes / 2)
        before = allocationCount();
      for (TraceBuffer &buffer : trace.buffers)
        encoder.encode(buffer);
      state.PauseTiming();
      shiftTrace(trace, span, 1);
      flipValues(trace, passKey(pass) ^ passKey(pass + 1));
      state.ResumeTiming();
    }
    allocations += allocationCount() - before;
    encoder.finalize(storage.header());
    state.PauseTiming();
    shiftTrace(trace, span, -passes);
    flipValues(trace, passKey(passes));
    state.ResumeTiming();
  }
  uint64_t digest = fileDigest(path);
  if (threads == 0)
    libraryFileDigestGlobal = digest;
  state.counters["same_file_as_library"] = digest == libraryFileDigestGlobal;
  state.counters["allocs_per_buffer"] =
      double(allocations) / double(state.iterations() * PreparedBuffers *
                                   uint64_t(passes - passes / 2));
  state.counters["records"] = double(trace.records * uint64_t(passes));
  state.counters["pass_bytes"] = double(fileSize(path));
  state.SetBytesProcessed(
      int64_t(state.iterations() * state.counters["pass_bytes"]));
  std::remove(path.c_str());
}
/// The writer library's flush (0), then ours on 1 to 8 threads.
void flushThreadCounts(benchmark::internal::Benchmark *benchmark) {
  benchmark->ArgName("threads");
  for (int threads : {0, 1, 2, 4, 8})
    benchmark->Arg(threads);
  benchmark->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_EncoderFST)->Apply(flushThreadCounts);
#endif

#if QUORV_LIBFST_ENABLED
/// A whole run of $QUORV_TAV_BENCH_CYCLES cycles (default 100 000) as the
/// model makes it, into an FST encoder with its worker, from the start of
/// tracing to the closing of the file, with the writer library's flush
/// (threads 0) and with ours.
void BM_RunFST(benchmark::State &state) {
  uint32_t threads = uint32_t(state.range(0));
  uint64_t cycles = envCount("QUORV_TAV_BENCH_CYCLES", 100000);
  std::string path = benchFile("run", ".fst");
  const SignalLayout *layouts = signalLayouts().data();
  for (auto _ : state) {
    StateBlock block(workloadModel());
    TavState *header = block.header();
    ExposedFSTTraceEncoder encoder(&workloadModel().info, header, path,
                                   threads);
    ModelDriver driver(workloadModel(), header, throughEncoder(encoder));
    encoder.run(header);
    uint64_t time = 0;
    for (uint64_t cycle = 0; cycle < cycles; ++cycle)
      for (uint32_t step = 0; step < StepsPerCycle; ++step) {
        time += TimePerStep;
        driver.setTime(time);
        forEachChange(cycle, step, [&](uint32_t signal) {
          uint64_t value[2];
          for (uint32_t w = 0; w < layouts[signal].valueWords; ++w)
            value[w] = signalValue(cycle, signal, w);
          driver.record(signal, value, layouts[signal].valueWords);
        });
        encoder.step(header);
      }
    encoder.finish(header);
  }
  uint64_t digest = fileDigest(path);
  if (threads == 0)
    libraryRunDigestGlobal = digest;
  state.counters["same_file_as_library"] = digest == libraryRunDigestGlobal;
  state.counters["file_MB"] = double(fileSize(path)) / 1e6;
  state.counters["blocks"] =
      double(cycles) * fstBlockBytesPerCycle() / FSTBlockBytes;
  std::remove(path.c_str());
}
BENCHMARK(BM_RunFST)->Apply(flushThreadCounts)->Iterations(1);
#endif

/// The whole runs' rows: wall time against the writer library's flush.
void summarizeRunFST(const BenchResults &results) {
  const char *library = "BM_RunFST/threads:0";
  if (!results.has(library))
    return;
  double libraryNs = results.realNs(library);
  std::string run =
      formatNumber(results.counter(library, "blocks"), 1) + " blocks";
  summaryRow("end to end",
             "FST run into the encoder, writer library's flush: wall s (" +
                 run + ")",
             formatNumber(libraryNs / 1e9, 2), "-", "-");
  bool identical = true;
  for (int threads : {1, 2, 4, 8}) {
    std::string name = "BM_RunFST/threads:" + std::to_string(threads);
    if (!results.has(name))
      continue;
    double ratio = results.realNs(name) / libraryNs;
    summaryRow("end to end",
               "FST run into the encoder, " + std::to_string(threads) +
                   " thread(s): wall / writer library's",
               formatNumber(ratio, 2), threads == 4 ? "<= 0.50" : "-",
               threads == 4 ? verdict(ratio <= 0.5) : "-");
    identical &= results.counter(name, "same_file_as_library") == 1;
  }
  summaryRow("end to end", "FST run: file identical to the writer library's",
             identical ? "yes" : "no", "yes", verdict(identical));
}

/// The FST encoder's rows beside the VCD encoder's bytes per record and time
/// per pass; none in a build without FST output.
void summarizeFST(const BenchResults &results, double vcdBytesPerRecord,
                  double vcdNs) {
  const char *library = "BM_EncoderFST/threads:0";
  const char *fst = "BM_EncoderFST/threads:4";
  if (!results.has(library) || !results.has(fst))
    return;
  double bytes = results.counter(fst, "pass_bytes");
  double records = results.counter(fst, "records");
  double fstNs = results.realNs(fst);
  double bytesPerRecord = bytes / records;
  double vcdRecords = results.counter("BM_EncoderVCD", "records");
  summaryRow("encoder", "FST bytes per cycle (VCD)",
             formatNumber(bytesPerRecord * ChangesPerCycle, 0) + " (" +
                 formatNumber(vcdBytesPerRecord * ChangesPerCycle, 0) + ")",
             "-", "-");
  summaryRow("encoder", "FST size / VCD size",
             formatNumber(bytesPerRecord / vcdBytesPerRecord, 3), "-", "-");
  summaryRow("encoder",
             "FST worker, 4 threads: M records/s (VCD), " +
                 std::to_string(uint64_t(fstBlocks())) + " blocks",
             formatNumber(records / fstNs * 1e3, 1) + " (" +
                 formatNumber(vcdRecords / vcdNs * 1e3, 1) + ")",
             "-", "-");
  summaryRow("encoder", "FST worker, 4 threads: MB of FST per s",
             formatNumber(bytes / fstNs * 1e3, 1), "-", "-");
  summaryRow("encoder", "FST worker, 4 threads: ns per record",
             formatNumber(fstNs / records, 2), "-", "-");
  double libraryNs = results.realNs(library);
  summaryRow("encoder", "FST worker, writer library's flush: ns per record",
             formatNumber(libraryNs / records, 2), "-", "-");
  bool identical = true;
  for (int threads : {1, 2, 4, 8}) {
    std::string name = "BM_EncoderFST/threads:" + std::to_string(threads);
    if (!results.has(name))
      continue;
    double ratio = libraryNs / results.realNs(name);
    summaryRow("encoder",
               "FST worker, " + std::to_string(threads) +
                   " thread(s): throughput / writer library's",
               formatNumber(ratio, 2), threads == 4 ? ">= 2.00" : "-",
               threads == 4 ? verdict(ratio >= 2.0) : "-");
    identical &= results.counter(name, "same_file_as_library") == 1;
  }
  summaryRow("encoder", "FST file identical to the writer library's",
             identical ? "yes" : "no", "yes", verdict(identical));
  double allocations = results.counter(fst, "allocs_per_buffer");
  summaryRow("encoder", "FST allocations per buffer (after the first blocks)",
             formatNumber(allocations, 3), "0", verdict(allocations == 0));
}

/// The SAIF encoder's rows beside the VCD encoder's.
void summarizeSAIF(const BenchResults &results) {
  const char *saif = "BM_EncoderSAIF", *paired = "BM_PairedEncoderSAIF";
  if (results.has(saif)) {
    double records = results.counter(saif, "records");
    summaryRow("encoder", "SAIF worker: ns per record",
               formatNumber(results.realNs(saif) / records, 2), "-", "-");
    double allocations = results.counter(saif, "allocs_per_buffer");
    summaryRow("encoder", "SAIF allocations per buffer (steady state)",
               formatNumber(allocations, 3), "0", verdict(allocations == 0));
    summaryRow("encoder", "SAIF file bytes",
               formatNumber(results.counter(saif, "file_bytes"), 0), "-", "-");
  }
  if (results.has(paired)) {
    double ratio = results.counter(paired, "saif_per_vcd");
    summaryRow(
        "encoder",
        "SAIF worker / VCD worker, per record, paired (ns: " +
            formatNumber(results.counter(paired, "saif_ns_per_record"), 2) +
            " / " +
            formatNumber(results.counter(paired, "vcd_ns_per_record"), 2) + ")",
        formatNumber(ratio, 3), "<= 0.60", verdict(ratio <= 0.6));
  }
}

} // namespace

void summarize(const BenchResults &results) {
  const char *encoder = "BM_EncoderVCD", *limit = "BM_BufferedWriteLimit";
  if (!results.has(encoder))
    return;
  double bytes = results.counter(encoder, "pass_bytes");
  double records = results.counter(encoder, "records");
  double encoderNs = results.realNs(encoder);
  auto mbps = [bytes](double ns) { return bytes / ns * 1e3; };
  summaryRow("encoder", "VCD MB/s", formatNumber(mbps(encoderNs), 0), "-", "-");
  summaryRow("encoder", "ns per record", formatNumber(encoderNs / records, 2),
             "-", "-");
  if (results.has(limit)) {
    double limitNs = results.realNs(limit);
    summaryRow("encoder", "buffered-write limit MB/s",
               formatNumber(mbps(limitNs), 0), "-", "-");
    double ratio = limitNs / encoderNs;
    summaryRow("encoder", "encoder / limit", formatNumber(ratio, 2), ">= 0.90",
               verdict(ratio >= 0.9));
  }
  if (results.has("BM_MemcpyLimit"))
    summaryRow("encoder", "memcpy MB/s",
               formatNumber(mbps(results.realNs("BM_MemcpyLimit")), 0), "-",
               "-");
  if (results.has("BM_EncoderToDevNull"))
    summaryRow("encoder", "text generation alone MB/s (to /dev/null)",
               formatNumber(mbps(results.realNs("BM_EncoderToDevNull")), 0),
               "-", "-");
  double allocations = results.counter(encoder, "allocs_per_buffer");
  summaryRow("encoder", "allocations per buffer (steady state)",
             formatNumber(allocations, 3), "0", verdict(allocations == 0));
  std::string selected = formatNumber(100 * SelectedSignals / NumSignals, 1) +
                         " % of the signals selected: time / full trace's";
  if (results.has("BM_EncoderVCDSelected"))
    summaryRow(
        "encoder", "VCD worker, " + selected + ", separate runs",
        formatNumber(results.realNs("BM_EncoderVCDSelected") / encoderNs, 3),
        "-", "-");
  if (results.has("BM_PairedEncoderVCDSelected")) {
    double ratio =
        results.counter("BM_PairedEncoderVCDSelected", "selected_per_full");
    summaryRow("encoder", "VCD worker, " + selected + ", paired",
               formatNumber(ratio, 3), "<= 0.20", verdict(ratio <= 0.2));
  }
  summarizeSAIF(results);
  summarizeFST(results, bytes / records, encoderNs);
  summarizeRunFST(results);
}
