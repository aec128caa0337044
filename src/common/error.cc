#include "common/error.h"

namespace fl {

Error Error::Wrap(std::string_view context, Error cause) {
  Error e(std::string(context) + cause.message());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

ErrorKind Error::kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ != ErrorKind::kOther) return e->kind_;
  }
  return ErrorKind::kOther;
}

}  // namespace fl
