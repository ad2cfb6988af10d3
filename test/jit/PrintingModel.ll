; A traced model as the model compiler emits it, written out by hand so that
; the callback table is driven from code that LLVM generates. It reaches the
; runtime only through the table, the one symbol it looks up by name.
;
; Life of the instance: allocate with "debug" (the model is instrumented, so
; a discarding encoder lends it a trace buffer), initialise, one step that
; writes a trace record, a print, a buffer swap, a second print, deletion.

%TavTraceTap = type { i64, i64, i32, i32 }
%TavModelTraceInfo = type { i64, ptr, ptr, i64 }
%TavRuntimeModelInfo = type { i64, i64, ptr, ptr }
%TavRuntimeAPICallbacks = type { ptr, ptr, ptr, ptr, ptr, ptr }

; Format descriptor records, 24 bytes each: kind, then the payload.
%FmtWords = type { i64, i64, i64 }         ; End, Text (length), Char
%FmtLiteral = type { i64, [16 x i8] }
; bitWidth, minWidth, radix, paddingChar, isLeftAligned, isUpperCase,
; isSigned, unread bytes
%FmtInteger = type { i64, i16, i16, i8, i8, i8, i8, i8, [7 x i8] }

@modelName = private constant [9 x i8] c"jitmodel\00"
@tapNames = private constant [10 x i8] c"top/count\00"
@traceTaps = private constant [1 x %TavTraceTap] [
  %TavTraceTap { i64 8, i64 0, i32 8, i32 0 }
]
@traceInfo = private constant %TavModelTraceInfo {
  i64 1, ptr @traceTaps, ptr @tapNames, i64 16
}
@modelInfo = private constant %TavRuntimeModelInfo {
  i64 1, i64 16, ptr @modelName, ptr @traceInfo
}
@runtimeArgs = private constant [6 x i8] c"debug\00"

; Five bytes with a NUL in the middle and none behind them.
@text = private constant [5 x i8] c"ab\00cd"
; 2^99 + 0xabcdef in 100 bits; the bits above 100 are set and must not show.
@wide = private constant [2 x i64] [i64 11259375, i64 -34359738368]
; -1234 in 16 bits, sign-extended through the word.
@negative = private constant [1 x i64] [i64 -1234]
@five = private constant [1 x i64] [i64 5]
@octal = private constant [1 x i64] [i64 511]
@beef = private constant [1 x i64] [i64 48879]

@valuesFormat = private constant <{
  %FmtLiteral, %FmtWords, %FmtLiteral, %FmtInteger, %FmtLiteral, %FmtInteger,
  %FmtLiteral, %FmtInteger, %FmtLiteral, %FmtInteger, %FmtLiteral, %FmtWords,
  %FmtInteger, %FmtLiteral, %FmtWords, %FmtWords, %FmtWords
}> <{
  %FmtLiteral { i64 2, [16 x i8] c"model says: \00\00\00\00" },
  %FmtWords { i64 1, i64 5, i64 0 },
  %FmtLiteral { i64 2, [16 x i8] c" hex=\00\00\00\00\00\00\00\00\00\00\00" },
  %FmtInteger { i64 3, i16 100, i16 -1, i8 16, i8 48, i8 0, i8 1, i8 0,
                [7 x i8] zeroinitializer },
  %FmtLiteral { i64 2, [16 x i8] c" dec=\00\00\00\00\00\00\00\00\00\00\00" },
  %FmtInteger { i64 3, i16 16, i16 -1, i8 10, i8 32, i8 0, i8 0, i8 1,
                [7 x i8] zeroinitializer },
  %FmtLiteral { i64 2, [16 x i8] c" bin=\00\00\00\00\00\00\00\00\00\00\00" },
  %FmtInteger { i64 3, i16 8, i16 -1, i8 2, i8 48, i8 0, i8 0, i8 0,
                [7 x i8] zeroinitializer },
  %FmtLiteral { i64 2, [16 x i8] c" oct=\00\00\00\00\00\00\00\00\00\00\00" },
  %FmtInteger { i64 3, i16 12, i16 -1, i8 8, i8 48, i8 0, i8 0, i8 0,
                [7 x i8] zeroinitializer },
  %FmtLiteral { i64 2, [16 x i8] c" hex=\00\00\00\00\00\00\00\00\00\00\00" },
  ; A kind this runtime does not know: skipped, consumes nothing.
  %FmtWords { i64 7, i64 -1, i64 -1 },
  %FmtInteger { i64 3, i16 32, i16 -1, i8 16, i8 48, i8 0, i8 0, i8 0,
                [7 x i8] zeroinitializer },
  %FmtLiteral { i64 2, [16 x i8] c" chr=\00\00\00\00\00\00\00\00\00\00\00" },
  %FmtWords { i64 4, i64 0, i64 0 },
  %FmtWords { i64 4, i64 0, i64 0 },
  %FmtWords { i64 0, i64 0, i64 0 }
}>, align 8

@swapFormat = private constant <{
  %FmtLiteral, %FmtWords, %FmtLiteral, %FmtInteger, %FmtWords, %FmtWords
}> <{
  %FmtLiteral { i64 2, [16 x i8] c"swap kept: \00\00\00\00\00" },
  %FmtWords { i64 4, i64 0, i64 0 },
  %FmtLiteral { i64 2, [16 x i8] c" count=\00\00\00\00\00\00\00\00\00" },
  %FmtInteger { i64 3, i16 8, i16 -1, i8 10, i8 32, i8 0, i8 0, i8 0,
                [7 x i8] zeroinitializer },
  %FmtWords { i64 4, i64 0, i64 0 },
  %FmtWords { i64 0, i64 0, i64 0 }
}>, align 8

declare ptr @_ZN5quorv3tav7runtime25getTavRuntimeAPICallbacksEv()

define i32 @main() {
entry:
  %api = call ptr @_ZN5quorv3tav7runtime25getTavRuntimeAPICallbacksEv()
  %allocSlot = getelementptr inbounds %TavRuntimeAPICallbacks, ptr %api, i32 0, i32 0
  %deleteSlot = getelementptr inbounds %TavRuntimeAPICallbacks, ptr %api, i32 0, i32 1
  %evalSlot = getelementptr inbounds %TavRuntimeAPICallbacks, ptr %api, i32 0, i32 2
  %initSlot = getelementptr inbounds %TavRuntimeAPICallbacks, ptr %api, i32 0, i32 3
  %formatSlot = getelementptr inbounds %TavRuntimeAPICallbacks, ptr %api, i32 0, i32 4
  %swapSlot = getelementptr inbounds %TavRuntimeAPICallbacks, ptr %api, i32 0, i32 5
  %alloc = load ptr, ptr %allocSlot
  %delete = load ptr, ptr %deleteSlot
  %eval = load ptr, ptr %evalSlot
  %init = load ptr, ptr %initSlot
  %format = load ptr, ptr %formatSlot
  %swap = load ptr, ptr %swapSlot

  %storage = call ptr %alloc(ptr @modelInfo, ptr @runtimeArgs)
  ; The header lies just before the storage: traceBuffer at -24,
  ; traceBufferSize at -16.
  %traceBufferField = getelementptr inbounds i8, ptr %storage, i64 -24
  %traceBufferSizeField = getelementptr inbounds i8, ptr %storage, i64 -16
  %count = getelementptr inbounds i8, ptr %storage, i64 8

  store i8 5, ptr %count
  call void %init(ptr %storage)

  ; One evaluation: time 1000 fs, count 6, and its trace record (tap 0 and
  ; its value word).
  store i64 1000, ptr %storage
  store i8 6, ptr %count
  %buffer = load ptr, ptr %traceBufferField
  store i64 0, ptr %buffer
  %valueWord = getelementptr inbounds i64, ptr %buffer, i64 1
  store i64 6, ptr %valueWord
  store i32 2, ptr %traceBufferSizeField
  call void %eval(ptr %storage)

  call void (ptr, ...) %format(ptr @valuesFormat, ptr @text, ptr @wide,
                               ptr @negative, ptr @five, ptr @octal,
                               ptr @beef, i64 321, i64 10)

  ; The discarding encoder hands its one buffer straight back.
  %next = call ptr %swap(ptr %storage)
  store i32 0, ptr %traceBufferSizeField
  %kept = icmp eq ptr %next, %buffer
  %answer = select i1 %kept, i64 89, i64 78
  call void (ptr, ...) %format(ptr @swapFormat, i64 %answer, ptr %count,
                               i64 10)

  call void %delete(ptr %storage)
  ret i32 0
}
