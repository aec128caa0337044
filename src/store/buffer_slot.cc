/*
 * Holds one PointBuffer behind two locks, so that a long put-back under handler_mu_ does not block
 * threads that only need mu_ to open, fetch or close the buffer.
 */
#include "store/buffer_slot.h"

#include <utility>

#include "common/strings.h"

namespace fl::store {

BufferSlot::BufferSlot(std::string dir, leveldb::Env* env) : dir_(std::move(dir)), env_(env) {}

Status BufferSlot::Open() {
  MutexLock lock(&mu_);
  if (closed_) return Error("point buffer is closed");
  if (buffer_ != nullptr) return OkStatus();
  // A failed open returns with buffer_ still null, so the next call tries again.
  FL_ASSIGN_OR_RETURN(buffer_, PointBuffer::Open(dir_, env_));
  return OkStatus();
}

PointBuffer* BufferSlot::buffer() {
  MutexLock lock(&mu_);
  return buffer_.get();
}

Result<PutBack> BufferSlot::PutBackSetAside() {
  MutexLock lock(&handler_mu_);
  if (put_back_handler_) return put_back_handler_();
  // buffer() releases mu_ before the store starts its work.
  PointBuffer* open = buffer();
  if (open == nullptr) return Error(StrCat("point buffer ", dir_, " is not open"));
  return open->PutBackSetAside();
}

void BufferSlot::SetPutBackHandler(const void* owner, std::function<Result<PutBack>()> handler) {
  MutexLock lock(&handler_mu_);
  put_back_owner_ = owner;
  put_back_handler_ = std::move(handler);
}

void BufferSlot::ClearPutBackHandler(const void* owner) {
  MutexLock lock(&handler_mu_);
  if (put_back_owner_ != owner) return;
  put_back_owner_ = nullptr;
  put_back_handler_ = nullptr;
}

void BufferSlot::Close() {
  MutexLock lock(&mu_);
  // Set even when nothing is open, so that a later Open cannot create a buffer after shutdown.
  closed_ = true;
  if (buffer_ != nullptr) buffer_->Close();
}

}  // namespace fl::store
