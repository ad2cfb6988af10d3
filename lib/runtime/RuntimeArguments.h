//===- RuntimeArguments.h - The per-instance argument string ---*- C++ -*-===//
//
// Grammar: arguments separated by ';'; an argument is a key, optionally
// followed by '=' and a value. A value is unquoted (any bytes but ';' and
// '"') or quoted (between '"', with the escapes \\ and \" only). Nothing is
// trimmed. A malformed argument is reported and dropped up to the next ';'.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_RUNTIMEARGUMENTS_H
#define QUORV_TAV_RUNTIME_RUNTIMEARGUMENTS_H

#include "support/Messages.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/StringRef.h"

#include <map>
#include <optional>
#include <string>

namespace quorv::tav::runtime::impl {

/// The trace format an argument string asks for.
enum class TraceMode { None = 0, VCD = 1, FST = 2, SAIF = 3 };

/// Key to optional value, ordered byte-wise by key. A key given without '='
/// has no value; one given with '=' has a value, possibly empty.
using ArgumentMap = std::map<std::string, std::optional<std::string>>;

/// Called once per malformed argument with the reason and the key collected
/// so far (possibly empty).
using ArgumentErrorHandler =
    llvm::function_ref<void(llvm::StringRef reason, llvm::StringRef key)>;

/// Parses `text` into a map; the last occurrence of a key wins.
ArgumentMap parseArgumentString(llvm::StringRef text,
                                ArgumentErrorHandler onError);

/// True for the bytes a key may hold: the printable ASCII bytes 0x21 to 0x7e
/// but '"' and '=', whatever the locale.
bool isKeyCharacter(unsigned char c);

/// Receives the text of one warning, without the "[TavRuntime] WARNING: "
/// that printWarning puts before it.
using WarningSink = llvm::function_ref<void(llvm::StringRef text)>;

/// Every key that the runtime itself reads (runtime/ArgumentKeys.def).
llvm::ArrayRef<llvm::StringRef> knownArgumentKeys();

/// Warns once for each key of `args` of three or more bytes that is not in
/// `knownKeys` but equals one of them ignoring ASCII case, or is one edit from
/// one (a byte inserted, removed or replaced, or two neighbours swapped):
/// `Unknown runtime argument "KEY" (did you mean "KNOWN"?)`, in map order.
/// Other unknown keys are left alone: model compilers pass keys of their own.
void warnMistypedKeys(const ArgumentMap &args,
                      llvm::ArrayRef<llvm::StringRef> knownKeys,
                      WarningSink warn = printWarning);

} // namespace quorv::tav::runtime::impl

#endif
