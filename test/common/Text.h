//===- Text.h - Files and texts in test expectations -----------*- C++ -*-===//
//
// Tests compare whole files with the texts they expect; these are the few
// operations on texts and files that they share.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_TEXT_H
#define QUORV_TAV_TEST_TEXT_H

#include <string>

namespace quorv::test {

/// The bytes of the file at `path`, or "" when it cannot be read.
std::string readWholeFile(const std::string &path);

/// Where `actual` parts from `expected`: the line number, both lines and
/// both sizes; "" when the texts are equal. Keeps failure messages short for
/// files of many thousand lines.
std::string firstDifference(const std::string &actual,
                            const std::string &expected);

/// `text` with every "@" replaced by `directory`: how tables of cases name
/// the scratch directory that each case gets.
std::string withDirectory(const std::string &text,
                          const std::string &directory);

/// `text` in single quotes as one word of a POSIX shell command.
std::string shellQuoted(const std::string &text);

/// The FST file at `fst` as gtkwave's converter `fst2vcd` writes it out as
/// VCD text, or "" when the conversion fails or takes over a minute. Leaves
/// no file behind.
std::string fstAsVCD(const std::string &fst2vcd, const std::string &fst);

} // namespace quorv::test

#endif
