/*
 * Feeds entries from the shared logger into one process-wide list that LogCapture reads. The hook
 * goes in with the first capture and stays; constructing a capture switches recording on and
 * destroying it switches it off, both emptying the list. One mutex covers the flag and the list,
 * so entries may arrive from other threads while a test reads.
 */
#include "delivery/log_capture.h"

#include <memory>
#include <mutex>

namespace fl::delivery {
namespace {

struct Sink {
  std::mutex mu;
  bool active = false;
  std::vector<LoggedLine> lines;
};

Sink& TheSink() {
  // Never deleted, so the hook still finds a live mutex if something logs during process exit.
  static Sink* sink = new Sink();
  return *sink;
}

class CaptureHook : public fl::log::Hook {
 public:
  std::vector<fl::log::Level> Levels() const override {
    using fl::log::Level;
    return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
            Level::kInfo,  Level::kDebug, Level::kTrace};
  }
  Status Fire(const fl::log::Entry& entry) override {
    Sink& sink = TheSink();
    std::lock_guard<std::mutex> lock(sink.mu);
    if (sink.active) {
      // This is the structured field named "message", separate from the text in entry.message.
      auto field = entry.fields.find("message");
      bool api = field != entry.fields.end() && field->second == "Tarvo-API";
      sink.lines.push_back({entry.level, entry.message, api});
    }
    return OkStatus();
  }
};

}  // namespace

LogCapture::LogCapture() {
  static std::once_flag installed;
  // A second hook would record every entry twice.
  std::call_once(installed, [] { fl::log::Log().AddHook(std::make_shared<CaptureHook>()); });
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mu);
  sink.active = true;
  sink.lines.clear();
}

LogCapture::~LogCapture() {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mu);
  sink.active = false;
  sink.lines.clear();
}

std::vector<LoggedLine> LogCapture::Lines() const {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mu);
  return sink.lines;
}

std::vector<std::string> LogCapture::Texts() const {
  std::vector<std::string> texts;
  for (const LoggedLine& line : Lines()) {
    texts.push_back(std::string(fl::log::LevelName(line.level)) + (line.api ? " api " : " ") +
                    line.message);
  }
  return texts;
}

std::vector<LoggedLine> LogCapture::StartingWith(std::string_view prefix) const {
  std::vector<LoggedLine> found;
  for (const LoggedLine& line : Lines()) {
    // Searching back from position 0 can match only at the start; an empty prefix matches every
    // line.
    if (line.message.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

}  // namespace fl::delivery
