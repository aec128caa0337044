#include "log/sys_error.h"

#include <cctype>
#include <cstring>

#include "common/strings.h"

namespace fl::log {

std::string SysReason(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(StrCat(op, " ", path, ": ", SysReason(err)));
}

}  // namespace fl::log
