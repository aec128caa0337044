// A process that holds a point buffer, for the buffer tests that need a
// process of their own:
//   point_buffer_driver save    open the buffer (a failure is logged at fatal
//                               level), save one point, print "saved", wait
// The buffer directory comes from TARVO_FEEDING_LOGGER_STORAGE_PATH.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "log/logger.h"
#include "store/point_buffer.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "save") != 0) {
    std::fprintf(stderr, "usage: %s save\n", argv[0]);
    return 2;
  }
  fl::Result<std::unique_ptr<fl::store::PointBuffer>> buffer =
      fl::store::PointBuffer::Open(fl::store::StoragePath());
  if (!buffer.ok()) fl::log::Log().Fatal(buffer.error().message());
  fl::point::DataPoint point;
  point.measurement = "logFeeding";
  point.time = "2024-05-01T12:34:56Z";
  point.value = 57;
  fl::Status saved = (*buffer)->SavePoints({point});
  if (!saved.ok()) {
    std::fprintf(stderr, "save failed: %s\n", saved.message().c_str());
    return 1;
  }
  std::printf("saved\n");
  std::fflush(stdout);
  for (;;) pause();  // until the test kills it
}
