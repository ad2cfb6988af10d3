//===- ErrorText.h - The system's text of an errno value -------*- C++ -*-===//
//
// One home for the GNU strerror_r, whose result may point into the buffer it
// is given or into static storage: the text lives as long as this object.
// Nothing is allocated, so a report on the way into a fatal error may use it.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_SUPPORT_ERRORTEXT_H
#define QUORV_TAV_SUPPORT_ERRORTEXT_H

#include <cstring>

namespace quorv::tav::runtime::impl {

class ErrorText {
public:
  explicit ErrorText(int error)
      : text(strerror_r(error, buffer, sizeof(buffer))) {}
  ErrorText(const ErrorText &) = delete;
  ErrorText &operator=(const ErrorText &) = delete;

  const char *c_str() const { return text; }

private:
  char buffer[128];
  const char *text;
};

} // namespace quorv::tav::runtime::impl

#endif
