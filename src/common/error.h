// Errors are values. Every operation that can fail returns a Status (success or
// an Error) or a Result<T> (a T or an Error). Nothing throws across module
// boundaries; third-party exceptions are caught at the edge and turned into an
// Error there.
//
// Texts follow one convention: logged texts begin with a capital letter, error
// texts handed back to callers begin with a small letter. An Error may wrap the
// error that caused it; the wrapping text is written before the cause's message
// ("failed to persist points for retry: " + cause), and the cause stays
// retrievable through cause().
//
// An Error may also have a kind, for the few cases that callers tell apart
// (as LevelDB's Status::IsCorruption): code branches on kinds, never on
// message texts. A wrapping error takes the kind of its cause unless given
// one of its own. A layer may attach a detail of its own for its callers (as
// abseil's status payloads): the OPC UA layer its status code
// (opcua/encoding/status_code.h, StatusCodeOf). The shared Error knows no
// layer's detail.
//
// Fatal lines: an error that a start hands up to the service as the text of
// the fatal line that ends the process ("Point buffer ... is in use by
// another process ...", "Failed to find suitable endpoint", "The PLC's
// certificate ... is not the one ...") is a log line of its own and begins
// with a capital letter. It is made with FatalLineError, and the functions
// that return one say so ("Errors, whose message is the text of the fatal
// line").
#ifndef FEEDING_LOGGER_COMMON_ERROR_H_
#define FEEDING_LOGGER_COMMON_ERROR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace fl {

// What a layer attaches to its errors beyond the kind and the message.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// What callers tell apart. kOther is every error no caller branches on.
enum class ErrorKind {
  kOther,
  kCancelled,    // given up on purpose: the service is stopping
  kCorruption,   // stored data is damaged; trying again will not help
  kUnavailable,  // the peer or link is not there now; the same request may work later
  kRefused,      // the peer answered that it will not take this, now or later
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

  // An error whose message is `context` followed by the cause's message, and
  // which keeps `cause` retrievable. `context` normally ends in ": ".
  static Error Wrap(std::string_view context, Error cause);

  // This error with `detail` attached (in place of one attached before).
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The kind of this error or, failing that, of the nearest wrapped error
  // that has one; kOther when there is none.
  ErrorKind kind() const;
  bool IsCancelled() const { return kind() == ErrorKind::kCancelled; }
  bool IsCorruption() const { return kind() == ErrorKind::kCorruption; }
  bool IsUnavailable() const { return kind() == ErrorKind::kUnavailable; }
  bool IsRefused() const { return kind() == ErrorKind::kRefused; }

  // The detail of type D attached to this error itself (not to its causes);
  // null when there is none.
  template <typename D>
  const D* detail() const {
    return dynamic_cast<const D*>(detail_.get());
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
  ErrorKind kind_ = ErrorKind::kOther;
};

// Success, or one Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error)
      : error_(std::make_shared<const Error>(std::move(error))) {}  // NOLINT: implicit by design

  bool ok() const { return error_ == nullptr; }
  // Only valid when !ok().
  const Error& error() const { return *error_; }
  // The error's message, or an empty text on success.
  std::string message() const { return ok() ? std::string() : error_->message(); }

 private:
  std::shared_ptr<const Error> error_;
};

inline Status OkStatus() { return Status(); }

// An error whose message is the text of the fatal line that ends the
// process when it reaches the service: a log line, beginning with a capital
// letter, logged as it is.
inline Error FatalLineError(std::string line) { return Error(std::move(line)); }

// The message of a Result made from a successful Status (a caller's mistake).
inline constexpr char kResultFromOkStatus[] =
    "internal error: result made from a successful status";

// A value of type T, or one Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error)
      : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design
  // From a failed Status. A successful one carries no value: the Result then
  // holds the error kResultFromOkStatus instead, so the mistake shows as a
  // failure rather than as a value that was never built.
  Result(Status status)  // NOLINT: implicit by design
      : v_(std::in_place_index<1>, status.ok() ? Error(kResultFromOkStatus) : status.error()) {}

  bool ok() const { return v_.index() == 0; }
  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Status() : Status(error()); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace fl

#define FL_CONCAT_INNER_(a, b) a##b
#define FL_CONCAT_(a, b) FL_CONCAT_INNER_(a, b)

// Returns the Status of `expr` from the calling function when it failed.
#define FL_RETURN_IF_ERROR(expr)             \
  do {                                       \
    ::fl::Status fl_status_ = (expr);        \
    if (!fl_status_.ok()) return fl_status_; \
  } while (0)

// Evaluates `rexpr` (a Result<T>); on failure returns its error from the calling
// function, otherwise moves the value into `lhs` (a declaration or a variable).
#define FL_ASSIGN_OR_RETURN(lhs, rexpr) \
  FL_ASSIGN_OR_RETURN_IMPL_(FL_CONCAT_(fl_result_, __LINE__), lhs, rexpr)
#define FL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, rexpr) \
  auto tmp = (rexpr);                              \
  if (!tmp.ok()) return tmp.error();               \
  lhs = std::move(tmp).value()

#endif  // FEEDING_LOGGER_COMMON_ERROR_H_
