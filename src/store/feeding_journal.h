// The feeding journal (feeding/taken_feeding.h) in the point buffer's store:
// one named record, written and removed with synced writes. While the
// buffer is not open (it could not be opened at start), keeping fails and
// nothing is kept.
#ifndef FEEDING_LOGGER_STORE_FEEDING_JOURNAL_H_
#define FEEDING_LOGGER_STORE_FEEDING_JOURNAL_H_

#include <optional>

#include "feeding/feeding_road.h"
#include "feeding/taken_feeding.h"
#include "store/buffer_slot.h"

namespace fl::store {

class BufferFeedingJournal : public feeding::FeedingJournal {
 public:
  // `buffer` is not owned and must outlive the journal.
  explicit BufferFeedingJournal(BufferSlot* buffer) : buffer_(buffer) {}

  Status Keep(const feeding::TakenFeeding& taken) override;
  Result<std::optional<feeding::TakenFeeding>> Kept() override;
  Status Forget() override;

 private:
  Result<PointBuffer*> Open();

  BufferSlot* const buffer_;
};

}  // namespace fl::store

#endif  // FEEDING_LOGGER_STORE_FEEDING_JOURNAL_H_
