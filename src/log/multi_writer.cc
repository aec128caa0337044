#include "log/multi_writer.h"

namespace fl::log {

Status MultiWriter::Write(std::string_view line) {
  for (const auto& writer : writers_) FL_RETURN_IF_ERROR(writer->Write(line));
  return OkStatus();
}

}  // namespace fl::log
