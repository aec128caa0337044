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

}  // namespace fl::catalogue

#endif  // FEEDING_LOGGER_TESTS_CATALOGUE_TEST_SUPPORT_H_
