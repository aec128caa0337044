// Collects the entries of the shared logger (from debug up) while a test
// runs, so that tests can check exact log lines and their levels.
#ifndef FEEDING_LOGGER_TESTS_OPCUA_CLIENT_LOG_CAPTURE_H_
#define FEEDING_LOGGER_TESTS_OPCUA_CLIENT_LOG_CAPTURE_H_

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/logger.h"

namespace fl::opcua {

class LogCapture {
 public:
  // Starts capturing; the logger's level is debug until destruction.
  LogCapture() : hook_(Shared()) {
    hook_->Clear();
    log::Log().SetLevel(log::Level::kDebug);
  }
  ~LogCapture() {
    log::Log().SetLevel(log::Level::kInfo);
    hook_->Clear();
  }

  // (level, message) of every entry so far, oldest first.
  std::vector<std::pair<log::Level, std::string>> Lines() const { return hook_->Lines(); }

 private:
  class Hook : public log::Hook {
   public:
    std::vector<log::Level> Levels() const override {
      return {log::Level::kPanic, log::Level::kFatal, log::Level::kError, log::Level::kWarning,
              log::Level::kInfo,  log::Level::kDebug, log::Level::kTrace};
    }
    Status Fire(const log::Entry& entry) override {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(entry.level, entry.message);
      return OkStatus();
    }
    std::vector<std::pair<log::Level, std::string>> Lines() const {
      std::lock_guard<std::mutex> lock(mu_);
      return lines_;
    }
    void Clear() {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.clear();
    }

   private:
    mutable std::mutex mu_;
    std::vector<std::pair<log::Level, std::string>> lines_;
  };

  // The logger keeps its hooks for ever, so one hook serves every capture.
  static std::shared_ptr<Hook> Shared() {
    static std::shared_ptr<Hook> hook = [] {
      auto h = std::make_shared<Hook>();
      log::Log().AddHook(h);
      return h;
    }();
    return hook;
  }

  std::shared_ptr<Hook> hook_;
};

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_TESTS_OPCUA_CLIENT_LOG_CAPTURE_H_
