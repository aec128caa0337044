// A writer that hands each line to several writers in turn: the output of the
// configured logger (standard error first, then the rotating log file).
#ifndef FEEDING_LOGGER_LOG_MULTI_WRITER_H_
#define FEEDING_LOGGER_LOG_MULTI_WRITER_H_

#include <memory>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace fl::log {

class MultiWriter : public Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<Writer>> writers)
      : writers_(std::move(writers)) {}

  // Writes the line to each writer in order. The first failure stops it: later
  // writers do not get the line, and that failure is returned.
  Status Write(std::string_view line) override;

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

}  // namespace fl::log

#endif  // FEEDING_LOGGER_LOG_MULTI_WRITER_H_
