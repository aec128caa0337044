#include "store/fault_env.h"

#include <memory>

namespace fl::store {

class FaultEnv::File : public leveldb::WritableFile {
 public:
  File(FaultEnv* env, leveldb::WritableFile* file) : env_(env), file_(file) {}

  leveldb::Status Append(const leveldb::Slice& data) override {
    if (env_->fail_writes_) return Injected();
    return file_->Append(data);
  }
  leveldb::Status Close() override { return file_->Close(); }
  leveldb::Status Flush() override {
    if (env_->fail_writes_) return Injected();
    return file_->Flush();
  }
  leveldb::Status Sync() override {
    if (env_->fail_writes_) return Injected();
    ++env_->syncs_;
    return file_->Sync();
  }

 private:
  static leveldb::Status Injected() { return leveldb::Status::IOError("injected write failure"); }

  FaultEnv* env_;
  std::unique_ptr<leveldb::WritableFile> file_;
};

leveldb::Status FaultEnv::Wrap(leveldb::Status status, leveldb::WritableFile** result) {
  if (status.ok()) *result = new File(this, *result);
  return status;
}

leveldb::Status FaultEnv::NewWritableFile(const std::string& name, leveldb::WritableFile** result) {
  return Wrap(target()->NewWritableFile(name, result), result);
}

leveldb::Status FaultEnv::NewAppendableFile(const std::string& name,
                                            leveldb::WritableFile** result) {
  return Wrap(target()->NewAppendableFile(name, result), result);
}

}  // namespace fl::store
