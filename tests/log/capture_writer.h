// A Writer that keeps every line, for tests of the logger.
#ifndef FEEDING_LOGGER_TESTS_LOG_CAPTURE_WRITER_H_
#define FEEDING_LOGGER_TESTS_LOG_CAPTURE_WRITER_H_

#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"

namespace fl::log {

class CaptureWriter : public Writer {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
    return OkStatus();
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace fl::log

#endif  // FEEDING_LOGGER_TESTS_LOG_CAPTURE_WRITER_H_
