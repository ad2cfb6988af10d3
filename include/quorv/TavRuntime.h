/*===- quorv/TavRuntime.h - Run-time interface of compiled models -*- C -*-===*\
|*                                                                            *|
|* The binary interface between libQUORVTavJITRuntime.so, the code that the   *|
|* model compiler tavgen generates, and the hosts (testbenches) that drive    *|
|* it. Every record here is shared with compiled code byte for byte; the      *|
|* static assertions at the end pin each offset and size.                     *|
|*                                                                            *|
|* This header compiles as C99 and as C++.                                    *|
|*                                                                            *|
|* Threads: the calls for one instance come from one thread at a time, its    *|
|* simulation thread. Different instances are independent: their calls may    *|
|* run at the same time on different threads, allocation included. The print  *|
|* callback (`format`), tavRuntimeGetAPIVersion and the callback table may    *|
|* be used from any thread at any time; one print call's text is never mixed  *|
|* with another's.                                                            *|
|*                                                                            *|
|* fork: in a child process, the instances inherited from the parent stop     *|
|* tracing. Their swaps hand back a buffer at once and their deletion frees   *|
|* them without writing, so the child never blocks and the parent's trace     *|
|* files are left as the parent writes them; the child may create and trace   *|
|* instances of its own.                                                      *|
|*                                                                            *|
|* Misuse: what each entry point checks is said at its declaration; a check   *|
|* that fails is a fatal error ("[TavRuntime] Internal Error: " and the       *|
|* message on standard error, then abort). No C++ exception leaves the        *|
|* library: memory that runs out is a fatal error too.                        *|
|*                                                                            *|
\*===----------------------------------------------------------------------===*/

#ifndef QUORV_TAVRUNTIME_H
#define QUORV_TAVRUNTIME_H

#include <stddef.h>
#include <stdint.h>

#if defined(QUORV_TAV_BUILDING_RUNTIME)
#define TAV_RUNTIME_EXPORT __attribute__((visibility("default")))
#else
#define TAV_RUNTIME_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/// The only model API version this library accepts.
#define TAV_RUNTIME_API_VERSION 1u

/// Stored in the `magic` word of every live state header.
#define STATE_MAGIC 0xac1bb1cau

/// One traced signal (a tap) of an instrumented model. 24 bytes.
typedef struct TavTraceTap {
  /// Byte offset of the signal's value from the start of the model storage
  /// (not of the header). The value is `typeBits` bits, least significant
  /// byte first.
  uint64_t stateOffset;
  /// Offset in the names block of the first character of this tap's last
  /// name.
  uint64_t nameOffset;
  /// Bit width of the signal; 0 is allowed.
  uint32_t typeBits;
  /// Alignment gap; never read.
  uint32_t unused;
} TavTraceTap;

/// Trace instrumentation of a model. Constant data of the compiled model;
/// must outlive every instance of it.
typedef struct TavModelTraceInfo {
  /// Number of taps; taps are numbered from 0 in array order.
  uint64_t numTraceTaps;
  /// Array of `numTraceTaps` taps.
  const TavTraceTap *traceTaps;
  /// The names block: NUL-terminated names, those of tap 0 first, then those
  /// of tap 1, and so on. Every tap has at least one name; '/' separates the
  /// scopes of a name.
  const char *traceTapNames;
  /// Capacity of one trace buffer in 64-bit words. Must be below 2^32 - 1;
  /// allocation refuses larger values with a fatal error.
  uint64_t traceBufferCapacity;
} TavModelTraceInfo;

/// The description record of a compiled model. Constant data of the
/// compiled model; must outlive every instance of it.
typedef struct TavRuntimeModelInfo {
  /// Must equal TAV_RUNTIME_API_VERSION, or allocation is a fatal error.
  uint64_t apiVersion;
  /// Size in bytes of the model storage. An instrumented model keeps its
  /// simulation time in the first 8 bytes, so it needs at least 8.
  uint64_t numStateBytes;
  /// NUL-terminated model name; may be null (messages then show "<NULL>").
  const char *modelName;
  /// Trace instrumentation, or null for a model without it.
  const TavModelTraceInfo *traceInfo;
} TavRuntimeModelInfo;

/// Header of every state block. The model storage follows it directly, at
/// byte 32; its first 64-bit word is the simulation time in femtoseconds.
/// The whole block is allocated zero-filled by the library and freed by
/// deletion; neither pointer may be used after deletion.
typedef struct TavState {
  /// The owning instance. Written by the library at allocation.
  void *impl;
  /// Data words of the trace buffer the model writes into; null for a model
  /// without trace instrumentation. Written by the library once, at
  /// allocation; later buffers are the results of swaps.
  uint64_t *traceBuffer;
  /// Number of words the model has written into the current trace buffer.
  /// Written by the model; the library resets it to 0 once, when tracing
  /// starts at initialisation, and lowers it in tavRuntimeFlushTrace,
  /// tavRuntimeSetTraceEnabled and at the evaluation call whose step opens
  /// the trace's time window.
  uint32_t traceBufferSize;
  /// STATE_MAGIC while the block is live. Written by the library, last.
  uint32_t magic;
  /// Zero at allocation; the library never touches it.
  uint64_t reserved;
} TavState;

/// Returns TAV_RUNTIME_API_VERSION.
TAV_RUNTIME_EXPORT uint64_t tavRuntimeGetAPIVersion(void);

/// Creates an instance of the model described by `modelInfo` and returns its
/// state header; the storage behind it is zero-filled. `args` is the runtime
/// argument string (keys such as "debug", "vcd", "fst", "saif", "traceFile",
/// "traceStart", separated by ';'; the host guide lists them all); it may be
/// null and is not kept. Before anything is allocated, the
/// description is checked; each of these is a fatal error whose message
/// names the problem (and the tap): a null `modelInfo`, a wrong
/// `apiVersion`, an oversized `traceBufferCapacity`, and for an instrumented
/// model a storage below 8 bytes, a null `traceTaps` or `traceTapNames`
/// while `numTraceTaps` > 0, or a tap whose value (`stateOffset` +
/// ceil(`typeBits` / 8) bytes) does not lie inside the storage. Trace
/// buffers that cannot be allocated are a fatal error as well.
TAV_RUNTIME_EXPORT TavState *
tavRuntimeAllocateInstance(const TavRuntimeModelInfo *modelInfo,
                           const char *args);

/// Deletes the instance: finishes its trace file and frees the state block.
/// A null header is a fatal error, and so is a header of no live instance
/// (foreign, or already deleted): deletion looks the block up among the live
/// instances without reading it.
TAV_RUNTIME_EXPORT void tavRuntimeDeleteInstance(TavState *state);

/// To be called once the model has set up its initial state; starts tracing.
/// A second call is ignored. A worker thread that cannot be started is a
/// warning: the instance runs on untraced, its file closed with the initial
/// values. A null or foreign header is a fatal error.
TAV_RUNTIME_EXPORT void tavRuntimeOnInitialized(TavState *state);

/// To be called after every evaluation step, with the time word and
/// `traceBufferSize` up to date. A null or foreign header, and a
/// `traceBufferSize` above the buffer's capacity, are fatal errors. Calls on
/// a deleted block fail the magic-number check only as a best effort: the
/// block is freed memory.
TAV_RUNTIME_EXPORT void tavRuntimeOnEval(TavState *state);

/// Returns the header of the state block whose storage contains
/// `modelState`, which lies `offset` bytes behind the start of the storage.
/// A null pointer, or one that leads to no live header, is a fatal error.
TAV_RUNTIME_EXPORT TavState *tavRuntimeGetStateFromModelState(void *modelState,
                                                              uint64_t offset);

/// Kind codes of format descriptor records. Codes 5 and above are skipped.
typedef enum TavFormatKind {
  /// Ends the stream.
  TavFormatEnd = 0,
  /// `payload.text.textLength` bytes from a pointer argument.
  TavFormatText = 1,
  /// The NUL-terminated text in `payload.literal`; no argument.
  TavFormatLiteral = 2,
  /// An integer of `payload.integer.bitWidth` bits from a pointer argument
  /// to its 64-bit words, least significant first.
  TavFormatInteger = 3,
  /// The lowest 8 bits of an integer argument.
  TavFormatChar = 4
} TavFormatKind;

/// One 24-byte record of a format descriptor stream.
typedef struct TavFormatDescriptor {
  /// One of TavFormatKind.
  uint64_t kind;
  union {
    struct {
      /// Number of bytes to write; NUL bytes among them are written too.
      uint64_t textLength;
      uint64_t unused;
    } text;
    /// At most 15 characters, NUL-terminated.
    char literal[16];
    struct {
      /// Width of the value in bits, 0 to 32767; a negative width prints
      /// nothing, and the argument is still taken.
      int16_t bitWidth;
      /// Minimum number of characters; negative for the default width.
      int16_t minWidth;
      /// Number base: 2, 8, 10, 16 or 36 as the model compiler emits them;
      /// any of 2 to 36 prints. Any other value prints nothing for the
      /// record, whose argument is still taken.
      int8_t radix;
      /// Fills on the left up to the minimum width (not when left-aligned).
      char paddingChar;
      /// 1: digits first, spaces after them.
      uint8_t isLeftAligned;
      /// 1: digits above 9 in upper case.
      uint8_t isUpperCase;
      /// 1: two's complement, written with a minus sign when negative.
      uint8_t isSigned;
      uint8_t unused[7];
    } integer;
  } payload;
} TavFormatDescriptor;

/// The callback table of compiled models. A storage pointer is the header
/// plus 32 bytes. Every callback that takes one validates it: null or a
/// block without STATE_MAGIC is a fatal error.
typedef struct TavRuntimeAPICallbacks {
  /// As tavRuntimeAllocateInstance, returning the storage pointer.
  void *(*allocInstance)(const TavRuntimeModelInfo *modelInfo,
                         const char *args);
  /// As tavRuntimeDeleteInstance.
  void (*deleteInstance)(void *modelState);
  /// As tavRuntimeOnEval.
  void (*onEval)(void *modelState);
  /// As tavRuntimeOnInitialized.
  void (*onInitialized)(void *modelState);
  /// Writes the stream starting at `fmt` to standard output (buffered, never
  /// flushed here); one argument per Text, Integer and Char record. Any
  /// thread may call it: a call holds one process-wide lock for all its
  /// records, so the texts of two calls never interleave.
  void (*format)(const TavFormatDescriptor *fmt, ...);
  /// Hands over the full trace buffer (`traceBufferSize` words, at least 1,
  /// at most the capacity) and returns the data words to write next; the
  /// model then restarts `traceBufferSize` at 0.
  uint64_t *(*swapTraceBuffer)(void *modelState);
} TavRuntimeAPICallbacks;

/* Host extension: what became of the trace, flushing it, switching it off
 * and on, and the callback table under a C name. Like the functions above,
 * these take only headers that tavRuntimeAllocateInstance or
 * tavRuntimeGetStateFromModelState returned and that have not been deleted,
 * from the instance's simulation thread; a null header or one without
 * STATE_MAGIC is a fatal error. */

/// The trace format the argument string asked for ("fst" wins over "vcd",
/// "saif" over both).
typedef enum TavTraceFormat {
  TavTraceFormatNone = 0,
  TavTraceFormatVCD = 1,
  TavTraceFormatFST = 2,
  /// Switching activity: per bit the time at 0, at 1 and unknown, and the
  /// toggles, written whole at each flush and at the end of the trace.
  TavTraceFormatSAIF = 3
} TavTraceFormat;

/// What became of the requested trace.
typedef enum TavTraceState {
  /// No trace format was requested.
  TavTraceNotRequested = 0,
  /// A trace was requested, but the model carries no trace instrumentation.
  TavTraceNotInstrumented = 1,
  /// The requested format is not built into this library (FST without
  /// QUORV_LIBFST_ENABLED).
  TavTraceFormatNotBuilt = 2,
  /// The file is opened when the instance is initialised; not yet.
  TavTraceNotYetOpened = 3,
  /// The file could not be opened; `reason` says why. Nothing is written.
  /// Also when the trace's worker thread could not be started: the file then
  /// holds only the declarations and the values at time 0.
  TavTraceOpenFailed = 4,
  /// The file is open and every write so far succeeded.
  TavTraceWriting = 5,
  /// A write to the file failed; `reason` says why. The file holds a
  /// trace that stops somewhere before that write, and stays so.
  TavTraceWriteFailed = 6,
  /// The file is open and holds the header; the time window ("traceStart")
  /// has not opened yet.
  TavTraceWaiting = 7,
  /// The trace is whole and closed while the instance lives on: its time
  /// window closed ("traceStop"), the file reached its size limit
  /// ("traceLimit"), or the exit handler completed it at a normal exit of
  /// the process. Later steps are not traced.
  TavTraceComplete = 8,
  /// In a child process made by fork(): the instance was inherited, and its
  /// trace stayed with the parent, which goes on writing the file. The child
  /// traces nothing for it.
  TavTraceLeftToParent = 9,
  /// The value of a key that restricts the trace ("traceStart", "traceStop",
  /// "traceScopes", "traceDepth", "traceLimit", "traceKeep" or
  /// "traceKeepMemory") is invalid or missing, and the instance is not traced
  /// rather than traced in full; `reason` is the error line that said so.
  /// No file is written.
  TavTraceInvalidArguments = 10
} TavTraceState;

/// The trace of one instance as tavRuntimeGetTraceStatus reports it.
/// 24 bytes.
typedef struct TavTraceStatus {
  /// One of TavTraceFormat.
  uint32_t format;
  /// One of TavTraceState.
  uint32_t state;
  /// The trace file's path, NUL-terminated, once the instance has chosen one
  /// (states TavTraceNotYetOpened and above); null otherwise. For a trace in
  /// pieces ("traceSplit", tavRuntimeSplitTrace), the path of the piece the
  /// trace worker writes.
  /// Owned by the instance: valid until it is deleted.
  const char *path;
  /// For TavTraceOpenFailed and TavTraceWriteFailed the system's text of the
  /// error (as strerror gives it), for TavTraceInvalidArguments the error
  /// line's text, null otherwise. Owned by the instance:
  /// valid until it is deleted; a later call may report a changed state but
  /// never changes a text it has returned.
  const char *reason;
} TavTraceStatus;

/// Fills `*status` with the trace's format, path and state. Takes no lock
/// and allocates nothing but, once, the text of an open or write failure:
/// cheap enough to call after every step. A null `status` is a fatal error.
TAV_RUNTIME_EXPORT void tavRuntimeGetTraceStatus(const TavState *state,
                                                 TavTraceStatus *status);

/// Writes out the trace so far and returns once it has reached the kernel:
/// every buffer the model handed over, and the records of the lent buffer up
/// to the last step announced through tavRuntimeOnEval, are in the file,
/// flushed from every user-space buffer. Records written after that step
/// stay in the lent buffer, at its start, and `traceBufferSize` counts
/// them: the model keeps writing where `traceBufferSize` says, as after a
/// step. The trace continues unchanged; the file at deletion is the same as
/// without the flush. A VCD file then holds every step up to the flush but
/// the final timestamp line, which deletion adds. An FST file is readable
/// only once closed; its writer library puts the value changes so far into a
/// block of the file at the first time after the flush that a value change
/// follows, or at the file's end. A SAIF file is written whole, with the
/// activity up to that step, as a new file renamed over the old one (a FIFO
/// or a device gets the file once, at the end). Waits while the trace worker
/// writes what was handed over before. Does nothing when no trace file is
/// being written (not requested, not opened, not instrumented).
TAV_RUNTIME_EXPORT void tavRuntimeFlushTrace(TavState *state);

/// Turns the dump of the instance's trace off (`enabled` 0) or back on (any
/// other value) at the current time, the storage's time word; the switch
/// starts on. Call it from the simulation thread between evaluations. Off:
/// the file gets the current time's timestamp line, unless that is its last
/// one already, and a `$dumpoff` section giving every traced signal as
/// unknown (`x`); then nothing until the switch is on again, what the model
/// records meanwhile being dropped. On: the timestamp line in the same way
/// and a `$dumpon` section with every traced signal's value as the storage
/// holds it, then the changes as usual. An FST file gets its writer
/// library's dump-off and dump-on with the same values. A call that does
/// not change the switch writes nothing. Outside the time window
/// ("traceStart", "traceStop") nothing is written either: a window that
/// opens while the switch is off writes nothing until it is turned on. A
/// SAIF trace counts the time off as unknown (TX), from the window's
/// opening if it opens while off; turned on, each bit that differs from its
/// last known value counts one toggle. Without a trace file the switch is
/// only kept. Like a flush, it may lower
/// `traceBufferSize`.
TAV_RUNTIME_EXPORT void tavRuntimeSetTraceEnabled(TavState *state, int enabled);

/// Saves the instance's model storage (its time included) and `hostBytes`
/// bytes of the host's own state at `hostData` (0 bytes with `hostData`
/// null is allowed) as a checkpoint file at `path`. Call it between
/// evaluations, or before tavRuntimeOnInitialized. The file is written
/// beside `path` (mode 0666 less the umask), synced, and renamed over it, so
/// it never appears half-written under its name. Returns 0, or -1 after one
/// error message on standard error; the file at `path`, if any, is then
/// left as it was, and nothing else is left in its directory. A `path` that
/// names a directory, FIFO or device is refused. A null `path` is an error
/// message and -1; `hostData` null with `hostBytes` above 0 is a fatal
/// error. A model without trace instrumentation has no time in its storage:
/// its checkpoints hold the time 0. The host guide describes the file.
TAV_RUNTIME_EXPORT int tavRuntimeSaveCheckpoint(const TavState *state,
                                                const char *path,
                                                const void *hostData,
                                                uint64_t hostBytes);

/// Loads the checkpoint file at `path` into the instance, which must be of
/// the same model build: its storage (the time included) and its host
/// state, when that fits in `hostCapacity` bytes, into `hostData`; sets
/// `*hostBytes` (if not null) to the saved host state's size. Returns 0, or
/// -1 after one error message, with the storage and `hostData` unchanged: a
/// file that cannot be read, is no checkpoint, has another format version,
/// is truncated or damaged, was saved from another model or another build
/// of it, or holds more host state than `hostCapacity` (then `*hostBytes`
/// is still set, so that the host can retry with room enough). Call it
/// before tavRuntimeOnInitialized (allocate, let the model initialise,
/// restore, then announce the initialisation), or later between
/// evaluations while the instance's trace has not begun (no trace
/// requested, or one that never opened); an instance whose trace has begun
/// is refused. A restored instance's trace starts at
/// tavRuntimeOnInitialized with the restored time's timestamp and every
/// traced value, in place of the values at time 0. A null `path` is an
/// error message and -1; `hostData` null with `hostCapacity` above 0 is a
/// fatal error.
TAV_RUNTIME_EXPORT int
tavRuntimeRestoreCheckpoint(TavState *state, const char *path, void *hostData,
                            uint64_t hostCapacity, uint64_t *hostBytes);

/// Ends the piece of the trace being written at the current time, the
/// storage's time word, and goes on in the file `path`, or, when `path` is
/// null, in the next numbered piece: the trace path with ".k" inserted
/// before the extension of its last component. Call it from the simulation
/// thread between evaluations; with "traceSplit" or without. The piece
/// ended gets the current time as its final timestamp line and is complete
/// before the next one is created; the next one begins with the header,
/// the current time and every traced signal's value from the storage (all
/// unknown while the dump is switched off, the header alone before the
/// time window opens), and the pieces laid end to end hold the waveform of
/// one file. `path` is opened as "traceFile" is, after the piece is
/// complete; one that cannot be opened, or that another trace writes, is
/// one error line on standard error, and the trace goes on in the piece it
/// was in. With "traceSplitKeep", a piece the host names is never removed.
/// Pieces are numbered 2, 3, ... after a first file that "traceSplit" did
/// not number; host-named pieces take no number. Does nothing when no
/// trace file is being written, with "traceKeep", and for a SAIF trace.
/// Like a flush, it may lower `traceBufferSize`.
TAV_RUNTIME_EXPORT void tavRuntimeSplitTrace(TavState *state, const char *path);

/// Writes out now the text that models printed through the callback table's
/// `format`, which to a file or a pipe waits in a buffer of its own (on a
/// terminal each print appears at once; otherwise the text comes out when
/// the buffer fills, at a normal exit, at a fatal error, or here). Call it
/// before the host's own lines on standard output, and at checkpoints of a
/// run that a timeout may kill. The host's own stdio buffer is not touched.
/// Any thread may call it at any time, with or without instances; it waits
/// for a print call under way on another thread. A write that fails is
/// reported once per process as an error on standard error and the text it
/// held is dropped.
TAV_RUNTIME_EXPORT void tavRuntimeFlushOutput(void);

/// The callback table of compiled models, the one that
/// quorv::tav::runtime::getTavRuntimeAPICallbacks returns, under a name that
/// C hosts and models link to directly. Any thread may call it at any time.
TAV_RUNTIME_EXPORT const TavRuntimeAPICallbacks *
tavRuntimeGetAPICallbacks(void);

#ifdef __cplusplus
} /* extern "C" */

namespace quorv {
namespace tav {
namespace runtime {
/// Returns the constant callback table; the same address on every call, valid
/// for as long as the library is loaded. C code calls
/// tavRuntimeGetAPICallbacks, which returns the same table.
TAV_RUNTIME_EXPORT const TavRuntimeAPICallbacks *getTavRuntimeAPICallbacks();
} // namespace runtime
} // namespace tav
} // namespace quorv
#endif

/* The layouts are shared with compiled code: pin every offset and size. */
#if defined(__cplusplus)
#define TAV_STATIC_ASSERT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define TAV_STATIC_ASSERT(cond, name) _Static_assert(cond, #name)
#else
#define TAV_STATIC_ASSERT(cond, name)                                          \
  typedef char tav_static_assert_##name[(cond) ? 1 : -1]
#endif

TAV_STATIC_ASSERT(sizeof(void *) == 8, pointer_size);
TAV_STATIC_ASSERT(offsetof(TavTraceTap, stateOffset) == 0, tap_stateOffset);
TAV_STATIC_ASSERT(offsetof(TavTraceTap, nameOffset) == 8, tap_nameOffset);
TAV_STATIC_ASSERT(offsetof(TavTraceTap, typeBits) == 16, tap_typeBits);
TAV_STATIC_ASSERT(sizeof(TavTraceTap) == 24, tap_size);
TAV_STATIC_ASSERT(offsetof(TavModelTraceInfo, numTraceTaps) == 0,
                  trace_numTraceTaps);
TAV_STATIC_ASSERT(offsetof(TavModelTraceInfo, traceTaps) == 8, trace_traceTaps);
TAV_STATIC_ASSERT(offsetof(TavModelTraceInfo, traceTapNames) == 16,
                  trace_traceTapNames);
TAV_STATIC_ASSERT(offsetof(TavModelTraceInfo, traceBufferCapacity) == 24,
                  trace_traceBufferCapacity);
TAV_STATIC_ASSERT(sizeof(TavModelTraceInfo) == 32, trace_size);
TAV_STATIC_ASSERT(offsetof(TavRuntimeModelInfo, apiVersion) == 0,
                  model_apiVersion);
TAV_STATIC_ASSERT(offsetof(TavRuntimeModelInfo, numStateBytes) == 8,
                  model_numStateBytes);
TAV_STATIC_ASSERT(offsetof(TavRuntimeModelInfo, modelName) == 16,
                  model_modelName);
TAV_STATIC_ASSERT(offsetof(TavRuntimeModelInfo, traceInfo) == 24,
                  model_traceInfo);
TAV_STATIC_ASSERT(sizeof(TavRuntimeModelInfo) == 32, model_size);
TAV_STATIC_ASSERT(offsetof(TavState, impl) == 0, state_impl);
TAV_STATIC_ASSERT(offsetof(TavState, traceBuffer) == 8, state_traceBuffer);
TAV_STATIC_ASSERT(offsetof(TavState, traceBufferSize) == 16,
                  state_traceBufferSize);
TAV_STATIC_ASSERT(offsetof(TavState, magic) == 20, state_magic);
TAV_STATIC_ASSERT(offsetof(TavState, reserved) == 24, state_reserved);
TAV_STATIC_ASSERT(sizeof(TavState) == 32, state_size);
TAV_STATIC_ASSERT(offsetof(TavFormatDescriptor, kind) == 0, format_kind);
TAV_STATIC_ASSERT(offsetof(TavFormatDescriptor, payload.text.textLength) == 8,
                  format_textLength);
TAV_STATIC_ASSERT(offsetof(TavFormatDescriptor, payload.literal) == 8,
                  format_literal);
TAV_STATIC_ASSERT(offsetof(TavFormatDescriptor, payload.integer.bitWidth) == 8,
                  format_bitWidth);
TAV_STATIC_ASSERT(offsetof(TavFormatDescriptor, payload.integer.minWidth) == 10,
                  format_minWidth);
TAV_STATIC_ASSERT(offsetof(TavFormatDescriptor, payload.integer.radix) == 12,
                  format_radix);
TAV_STATIC_ASSERT(offsetof(TavFormatDescriptor, payload.integer.paddingChar) ==
                      13,
                  format_paddingChar);
TAV_STATIC_ASSERT(offsetof(TavFormatDescriptor,
                           payload.integer.isLeftAligned) == 14,
                  format_isLeftAligned);
TAV_STATIC_ASSERT(offsetof(TavFormatDescriptor, payload.integer.isUpperCase) ==
                      15,
                  format_isUpperCase);
TAV_STATIC_ASSERT(offsetof(TavFormatDescriptor, payload.integer.isSigned) == 16,
                  format_isSigned);
TAV_STATIC_ASSERT(sizeof(TavFormatDescriptor) == 24, format_size);
TAV_STATIC_ASSERT(offsetof(TavRuntimeAPICallbacks, allocInstance) == 0,
                  callbacks_allocInstance);
TAV_STATIC_ASSERT(offsetof(TavRuntimeAPICallbacks, deleteInstance) == 8,
                  callbacks_deleteInstance);
TAV_STATIC_ASSERT(offsetof(TavRuntimeAPICallbacks, onEval) == 16,
                  callbacks_onEval);
TAV_STATIC_ASSERT(offsetof(TavRuntimeAPICallbacks, onInitialized) == 24,
                  callbacks_onInitialized);
TAV_STATIC_ASSERT(offsetof(TavRuntimeAPICallbacks, format) == 32,
                  callbacks_format);
TAV_STATIC_ASSERT(offsetof(TavRuntimeAPICallbacks, swapTraceBuffer) == 40,
                  callbacks_swapTraceBuffer);
TAV_STATIC_ASSERT(sizeof(TavRuntimeAPICallbacks) == 48, callbacks_size);
TAV_STATIC_ASSERT(offsetof(TavTraceStatus, format) == 0, status_format);
TAV_STATIC_ASSERT(offsetof(TavTraceStatus, state) == 4, status_state);
TAV_STATIC_ASSERT(offsetof(TavTraceStatus, path) == 8, status_path);
TAV_STATIC_ASSERT(offsetof(TavTraceStatus, reason) == 16, status_reason);
TAV_STATIC_ASSERT(sizeof(TavTraceStatus) == 24, status_size);
TAV_STATIC_ASSERT(sizeof(TavTraceFormat) == 4, status_format_enum);
TAV_STATIC_ASSERT(sizeof(TavTraceState) == 4, status_state_enum);

#undef TAV_STATIC_ASSERT

#endif /* QUORV_TAVRUNTIME_H */
