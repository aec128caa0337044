// The service's side of the channel with the commands beside it: the status
// file, as `check` and `backlog` read it, and the resend requests that
// `backlog --resend` signals to the service.
#include "app/status_file.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "check/check_point_buffer.h"
#include "store/point_buffer.h"
#include "testing/testing.h"

namespace fl::app {
namespace {

using namespace std::chrono_literals;

// What the service writes is what the commands read, member for member.
TEST(StatusFile, CommandsReadWhatTheServiceWrites) {
  const SystemTime now = std::chrono::system_clock::from_time_t(1766139841);
  StatusSnapshot snapshot;
  snapshot.line = "PLC connected; ...";
  delivery::BacklogFigures b;
  b.points_waiting = 2;
  b.oldest_point = "2026-12-19T09:12:00Z";
  b.next_try = now + 30s;
  b.points_refused = 1;
  b.points_set_aside = 3;
  b.oldest_set_aside = "2026-12-18T08:00:00Z";
  b.set_aside_why = "refused by the cloud: tarvo api returned status 400 Bad Request";
  b.set_aside_retry = now + 24h;
  snapshot.backlog = b;
  snapshot.resend = ResendAnswer{.request = 77, .put_back = 3, .left_aside = 1};

  Result<check::PublishedFigures> read =
      check::ParsePublishedFigures(StatusFileText(snapshot, 1234, now));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->pid, 1234);
  EXPECT_EQ(read->updated_at, "2025-12-19T10:24:01Z");
  EXPECT_EQ(read->status, snapshot.line);
  EXPECT_EQ(read->points_waiting, 2u);
  EXPECT_EQ(read->oldest_point, "2026-12-19T09:12:00Z");
  EXPECT_EQ(read->next_try, "2025-12-19T10:24:31Z");
  EXPECT_EQ(read->points_refused, 1u);
  EXPECT_EQ(read->points_set_aside, 3u);
  EXPECT_EQ(read->oldest_set_aside, "2026-12-18T08:00:00Z");
  EXPECT_EQ(read->set_aside_why, b.set_aside_why);
  EXPECT_EQ(read->set_aside_retry, "2025-12-20T10:24:01Z");
  ASSERT_TRUE(read->resend.has_value());
  EXPECT_EQ(read->resend->request, 77);
  EXPECT_EQ(read->resend->put_back, 3u);
  EXPECT_EQ(read->resend->left_aside, 1u);
  EXPECT_EQ(read->resend->error, "");

  snapshot.backlog.reset();
  snapshot.resend.reset();
  read = check::ParsePublishedFigures(StatusFileText(snapshot, 1234, now));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->points_set_aside, 0u);
  EXPECT_FALSE(read->resend.has_value());
}

// A queued signal carries the request's number to the owner; a plain one is
// request 0. Once stopped, the signal is ignored: it never ends the process.
TEST(ResendRequests, SignalsBecomeRequestsAndAreIgnoredAfterTheStop) {
  Result<std::unique_ptr<ResendRequests>> started = ResendRequests::Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  ResendRequests& resend = **started;
  EXPECT_TRUE(resend.Take().empty());
  union sigval value {};
  value.sival_int = 4711;
  ASSERT_EQ(::sigqueue(::getpid(), store::kPutBackSignal, value), 0);
  ASSERT_EQ(::kill(::getpid(), store::kPutBackSignal), 0);
  pollfd ready{resend.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  std::vector<int64_t> requests;
  ASSERT_TRUE(fl::testing::WaitUntil(
      [&] {
        for (int64_t r : resend.Take()) requests.push_back(r);
        return requests.size() == 2;
      },
      5s));
  EXPECT_EQ(requests, (std::vector<int64_t>{4711, 0}));
  resend.Stop();
  ASSERT_EQ(::kill(::getpid(), store::kPutBackSignal), 0);  // the test lives on
  EXPECT_TRUE(resend.Take().empty());
}

}  // namespace
}  // namespace fl::app
