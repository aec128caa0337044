#include "delivery/buffer_slot.h"

#include <utility>

namespace fl::delivery {

BufferSlot::BufferSlot(std::string dir, leveldb::Env* env) : dir_(std::move(dir)), env_(env) {}

Status BufferSlot::Open() {
  MutexLock lock(&mu_);
  if (closed_) return Error("point buffer is closed");
  if (buffer_ != nullptr) return OkStatus();
  FL_ASSIGN_OR_RETURN(buffer_, PointBuffer::Open(dir_, env_));
  return OkStatus();
}

PointBuffer* BufferSlot::buffer() {
  MutexLock lock(&mu_);
  return buffer_.get();
}

void BufferSlot::Close() {
  MutexLock lock(&mu_);
  closed_ = true;
  if (buffer_ != nullptr) buffer_->Close();
}

}  // namespace fl::delivery
