//===- FilePaths.h - Names of files and their directories -------*- C++ -*-===//

#ifndef QUORV_TAV_RUNTIME_FILEPATHS_H
#define QUORV_TAV_RUNTIME_FILEPATHS_H

#include <string>

namespace quorv::tav::runtime::impl {

/// The directory that holds the file `path` names: what comes before its
/// last '/', "/" for a file of the root, and "." for a name without one.
inline std::string directoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "."
         : slash == 0               ? "/"
                                    : path.substr(0, slash);
}

} // namespace quorv::tav::runtime::impl

#endif
