// The constructors of Error that need more than a brace: the text of an
// operating-system error, and the carrying of a thrown failure as a value.
#include "core/sys/result.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tallmap {

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU strerror_r: returns the text, which may or may not be `buf`.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

Error Error::from_errno(int errnum) {
  return {.kind = Kind::Os, .code = errnum, .text = os_error_text(errnum)};
}

Error Error::from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return program(x.what());
  } catch (...) {
    return program("unknown exception");
  }
}

}  // namespace tallmap
