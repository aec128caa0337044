#include "common/error.h"

namespace fl {

Error Error::Wrap(std::string_view context, Error cause) {
  Error e(std::string(context) + cause.message());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WithCode(uint32_t code, std::string message) {
  return WithCode(code, ErrorKind::kOther, std::move(message));
}

Error Error::WithCode(uint32_t code, ErrorKind kind, std::string message) {
  Error e(kind, std::move(message));
  e.code_ = code;
  return e;
}

uint32_t Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ != 0) return e->code_;
  }
  return 0;
}

ErrorKind Error::kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ != ErrorKind::kOther) return e->kind_;
  }
  return ErrorKind::kOther;
}

}  // namespace fl
