/*
 * Keeps at most one taken feeding, as encoded text under one fixed record name, so a later Keep
 * replaces the earlier feeding. Each call asks the slot for its buffer again through Open, and a
 * slot without a buffer becomes an error naming the directory.
 */
#include "store/feeding_journal.h"

#include "common/strings.h"

namespace fl::store {
namespace {

constexpr char kRecordName[] = "taken-feeding";

}  // namespace

Result<PointBuffer*> BufferFeedingJournal::Open() {
  PointBuffer* buffer = buffer_->buffer();
  if (buffer == nullptr) return Error(StrCat("point buffer ", buffer_->dir(), " is not open"));
  return buffer;
}

Status BufferFeedingJournal::Keep(const feeding::TakenFeeding& taken) {
  FL_ASSIGN_OR_RETURN(PointBuffer * buffer, Open());
  return buffer->PutRecord(kRecordName, feeding::EncodeTakenFeeding(taken));
}

Result<std::optional<feeding::TakenFeeding>> BufferFeedingJournal::Kept() {
  FL_ASSIGN_OR_RETURN(PointBuffer * buffer, Open());
  FL_ASSIGN_OR_RETURN(std::optional<std::string> text, buffer->GetRecord(kRecordName));
  // No record is a success with an empty optional; a failed read or decode is an error.
  if (!text) return std::optional<feeding::TakenFeeding>();
  FL_ASSIGN_OR_RETURN(feeding::TakenFeeding taken, feeding::DecodeTakenFeeding(*text));
  return std::optional<feeding::TakenFeeding>(std::move(taken));
}

Status BufferFeedingJournal::Forget() {
  FL_ASSIGN_OR_RETURN(PointBuffer * buffer, Open());
  return buffer->DeleteRecord(kRecordName);
}

}  // namespace fl::store
