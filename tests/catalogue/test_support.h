// Fixtures shared by the catalogue tests: the working directory and the
// shared logger, each put back as it was on destruction.
#ifndef FEEDING_LOGGER_TESTS_CATALOGUE_TEST_SUPPORT_H_
#define FEEDING_LOGGER_TESTS_CATALOGUE_TEST_SUPPORT_H_

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"
#include "log/text_formatter.h"

namespace fl::catalogue {

// The old directory is read in the initialiser, before the body moves away, so the destructor has
// a path to return to. The working directory belongs to the whole process: nested instances must
// end in reverse order, and other threads see the change too.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : saved_(getcwd(nullptr, 0)) {
    if (chdir(dir.c_str()) != 0) std::abort();
  }
  ~ScopedCwd() {
    if (chdir(saved_.get()) != 0) std::abort();
  }

 private:
  // With a null buffer getcwd hands back memory from malloc, so it has to go to free and not to
  // delete.
  struct Free {
    void operator()(char* p) const { free(p); }
  };
  std::unique_ptr<char, Free> saved_;
};

// Collects the entries of the shared logger instead of printing them.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    fl::log::Log().SetFormatter(sink_);
    fl::log::Log().SetOutput(sink_);
  }
  ~LogCapture() {
    fl::log::Log().SetFormatter(
        std::make_shared<fl::log::TextFormatter>(fl::log::TimeLayout::kRfc3339));
    fl::log::Log().SetOutput(std::make_shared<fl::log::StderrWriter>());
  }

  // Returns a copy made under the lock, so a test can walk through it while other threads go on
  // logging.
  std::vector<fl::log::Entry> entries() const {
    std::lock_guard<std::mutex> lock(sink_->mu);
    return sink_->entries;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.message);
    return out;
  }

 private:
  // One object plays both roles. Format stores the structured entry and returns empty text, and
  // Write then drops that text. The members are mutable because Format is const.
  struct Sink : fl::log::Formatter, fl::log::Writer {
    std::string Format(const fl::log::Entry& entry) const override {
      std::lock_guard<std::mutex> lock(mu);
      entries.push_back(entry);
      return {};
    }
    fl::Status Write(std::string_view) override { return fl::OkStatus(); }
    mutable std::mutex mu;
    mutable std::vector<fl::log::Entry> entries;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace fl::catalogue

#endif  // FEEDING_LOGGER_TESTS_CATALOGUE_TEST_SUPPORT_H_
