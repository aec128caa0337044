#include "testing/log_capture.h"

#include <memory>
#include <mutex>

#include "log/text_formatter.h"

namespace fl::testing {
namespace {

struct Sink {
  std::mutex mu;
  bool active = false;
  std::vector<log::Entry> entries;
};

Sink& TheSink() {
  static Sink* sink = new Sink();
  return *sink;
}

// The logger keeps its hooks for ever: one hook serves every capture.
class CaptureHook : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override {
    using log::Level;
    return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
            Level::kInfo,  Level::kDebug, Level::kTrace};
  }
  Status Fire(const log::Entry& entry) override {
    Sink& sink = TheSink();
    std::lock_guard<std::mutex> lock(sink.mu);
    if (sink.active) sink.entries.push_back(entry);
    return OkStatus();
  }
};

}  // namespace

LogCapture::LogCapture(std::optional<log::Level> level) : level_set_(level.has_value()) {
  static std::once_flag installed;
  std::call_once(installed, [] { log::Log().AddHook(std::make_shared<CaptureHook>()); });
  Sink& sink = TheSink();
  {
    std::lock_guard<std::mutex> lock(sink.mu);
    sink.active = true;
    sink.entries.clear();
  }
  if (level) log::Log().SetLevel(*level);
}

LogCapture::~LogCapture() {
  if (level_set_) log::Log().SetLevel(log::Level::kInfo);
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mu);
  sink.active = false;
  sink.entries.clear();
}

std::vector<log::Entry> LogCapture::Entries() const {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.mu);
  return sink.entries;
}

std::vector<LoggedLine> LogCapture::Lines() const {
  std::vector<LoggedLine> lines;
  for (const log::Entry& e : Entries()) {
    auto field = e.fields.find("message");
    lines.push_back({e.level, e.message, field != e.fields.end() && field->second == "Tarvo-API"});
  }
  return lines;
}

std::vector<std::pair<log::Level, std::string>> LogCapture::LevelsAndMessages() const {
  std::vector<std::pair<log::Level, std::string>> out;
  for (const log::Entry& e : Entries()) out.emplace_back(e.level, e.message);
  return out;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const log::Entry& e : Entries()) out.push_back(e.message);
  return out;
}

std::vector<std::string> LogCapture::Texts() const {
  std::vector<std::string> texts;
  for (const LoggedLine& line : Lines()) {
    texts.push_back(std::string(log::LevelName(line.level)) + (line.api ? " api " : " ") +
                    line.message);
  }
  return texts;
}

std::vector<LoggedLine> LogCapture::StartingWith(std::string_view prefix) const {
  std::vector<LoggedLine> found;
  for (const LoggedLine& line : Lines()) {
    if (line.message.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

std::string LogCapture::FormattedText() const {
  const log::TextFormatter formatter(log::TimeLayout::kRfc3339);
  std::string text;
  for (const log::Entry& e : Entries()) text += formatter.Format(e);
  return text;
}

}  // namespace fl::testing
