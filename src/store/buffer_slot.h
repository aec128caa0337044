// The process's point buffer as the delivery handler holds it. The store may
// be missing: when it could not be opened at start (a full disk, say) the
// service runs without it and the handler opens it again at each feeding.
//
// The Service owns the one slot and opens it at start; the delivery thread opens
// it again when needed and uses the buffer, as does the PLC handshake for its
// journal, and the backlog sender; the Service puts set-aside points back
// when asked to, and closes the slot at shutdown, after those threads have been
// joined.
#ifndef FEEDING_LOGGER_STORE_BUFFER_SLOT_H_
#define FEEDING_LOGGER_STORE_BUFFER_SLOT_H_

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/mutex.h"
#include "store/point_buffer.h"

namespace fl::store {

class BufferSlot {
 public:
  // The store in `dir`; `env` as for PointBuffer::Open. Nothing is opened yet.
  explicit BufferSlot(std::string dir, leveldb::Env* env = nullptr);
  BufferSlot(const BufferSlot&) = delete;
  BufferSlot& operator=(const BufferSlot&) = delete;

  // Opens the store unless it is open. Errors: the store's message, of kind
  // kCorruption when the store reports its files corrupt. After Close it
  // fails without touching the store.
  Status Open() LOCKS_EXCLUDED(mu_);

  // The open buffer, or null while none could be opened. After Close the
  // buffer stays, closed, so that a thread holding it meets a closed buffer.
  PointBuffer* buffer() LOCKS_EXCLUDED(mu_);

  // The shutdown close (PointBuffer::Close); later opens fail. Any thread.
  void Close() LOCKS_EXCLUDED(mu_);

  // Puts every set-aside point back among the points waiting: through the
  // handler when one is set (the backlog sender, which then sends them at
  // once), else PointBuffer::PutBackSetAside. Errors: the buffer is not open,
  // or the store's. Any thread.
  Result<PutBack> PutBackSetAside() LOCKS_EXCLUDED(handler_mu_, mu_);

  // The backlog sender `owner` sets its handler while it lives and clears it
  // before it goes (a clear by another owner than the last one to set it
  // changes nothing); a clear waits for a call in progress. The handler must
  // not call back into the slot's PutBackSetAside.
  void SetPutBackHandler(const void* owner, std::function<Result<PutBack>()> handler)
      LOCKS_EXCLUDED(handler_mu_);
  void ClearPutBackHandler(const void* owner) LOCKS_EXCLUDED(handler_mu_);

  const std::string& dir() const { return dir_; }

 private:
  const std::string dir_;
  leveldb::Env* const env_;
  Mutex mu_;
  std::unique_ptr<PointBuffer> buffer_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // Held while the handler runs; taken before mu_.
  Mutex handler_mu_;
  const void* put_back_owner_ GUARDED_BY(handler_mu_) = nullptr;
  std::function<Result<PutBack>()> put_back_handler_ GUARDED_BY(handler_mu_);
};

}  // namespace fl::store

#endif  // FEEDING_LOGGER_STORE_BUFFER_SLOT_H_
