// The hook that hands every entry of level panic, fatal, error or warning to
// the error-report client as one event: level "fatal" (for panic and fatal),
// "error" or "warning", the message, the entry time and the entry's fields as
// extra data. It returns at once; for a fatal or panic entry, which ends the
// process right after it is written, it first gives the client up to two
// seconds to deliver what is queued.
#ifndef FEEDING_LOGGER_LOG_ERROR_REPORT_HOOK_H_
#define FEEDING_LOGGER_LOG_ERROR_REPORT_HOOK_H_

#include <memory>
#include <vector>

#include "log/error_report_client.h"
#include "log/logger.h"

namespace fl::log {

class ErrorReportHook : public Hook {
 public:
  explicit ErrorReportHook(std::shared_ptr<ErrorReportClient> client)
      : client_(std::move(client)) {}

  std::vector<Level> Levels() const override;
  Status Fire(const Entry& entry) override;

 private:
  std::shared_ptr<ErrorReportClient> client_;
};

}  // namespace fl::log

#endif  // FEEDING_LOGGER_LOG_ERROR_REPORT_HOOK_H_
