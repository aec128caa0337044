#include "common/sys_error.h"

#include <cstring>

#include "common/strings.h"

namespace fl {

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  return Error(StrCat(op, " ", path, ": ", ErrnoText(err)));
}

}  // namespace fl
