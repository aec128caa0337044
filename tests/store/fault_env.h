// A LevelDB file system seam for tests: counts syncs of written files and can
// make every write fail.
#ifndef FEEDING_LOGGER_TESTS_STORE_FAULT_ENV_H_
#define FEEDING_LOGGER_TESTS_STORE_FAULT_ENV_H_

#include <leveldb/env.h>

#include <atomic>
#include <string>

namespace fl::store {

class FaultEnv : public leveldb::EnvWrapper {
 public:
  FaultEnv() : EnvWrapper(leveldb::Env::Default()) {}

  // Syncs of written files so far.
  int syncs() const { return syncs_.load(); }
  // While set, appends, flushes and syncs of written files fail.
  void set_fail_writes(bool fail) { fail_writes_.store(fail); }

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override;
  leveldb::Status NewAppendableFile(const std::string& name,
                                    leveldb::WritableFile** result) override;

 private:
  class File;
  leveldb::Status Wrap(leveldb::Status status, leveldb::WritableFile** result);

  std::atomic<int> syncs_{0};
  std::atomic<bool> fail_writes_{false};
};

}  // namespace fl::store

#endif  // FEEDING_LOGGER_TESTS_STORE_FAULT_ENV_H_
