// The exchange observer on its own: the bounded ring and its reader, the statistics it builds
// from records (counts by outcome, percentiles, histogram), and the callback's hand-over.

#include "comm/ExchangeLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Sequence is left unset because Publish numbers the records. The default byte counts, 8 out and 7
// in, are what the byte totals further down are multiplied from.
TExchangeRecord Record(uint32_t peer, TExchangeOutcome outcome, int64_t responseUs, uint64_t out = 8,
                       uint64_t in = 7) {
  TExchangeRecord r;
  r.Peer = peer;
  r.Outcome = outcome;
  r.ResponseUs = responseUs;
  r.BytesOut = out;
  r.BytesIn = in;
  return r;
}

TEST(ExchangeLog, TheRingKeepsTheLatestRecordsAndReadersFollowBySequence) {
  TExchangeLog log(3);
  EXPECT_TRUE(log.Since(0).empty());
  // Each response time is its sequence number times 1000, so the time read back shows which record
  // survived: sequence 3 must carry 3000.
  for (int i = 1; i <= 5; ++i) log.Publish(Record(16, TExchangeOutcome::Ok, i * 1000));
  EXPECT_EQ(5u, log.LastSequence());

  // The oldest two have gone; a reader that is behind gets what is left, and sees the gap.
  auto all = log.Since(0);
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ(3u, all[0].Sequence);
  EXPECT_EQ(5u, all[2].Sequence);
  EXPECT_EQ(3000, all[0].ResponseUs);

  auto after4 = log.Since(4);
  ASSERT_EQ(1u, after4.size());
  EXPECT_EQ(5u, after4[0].Sequence);
  EXPECT_TRUE(log.Since(5).empty());
  // With a limit the reader gets the oldest matches first: of 3, 4 and 5 it receives 3 and 4, so
  // it can continue from 4 without skipping a record.
  EXPECT_EQ(2u, log.Since(1, 2).size());
  EXPECT_EQ(3u, log.Since(1, 2)[0].Sequence);

  // Shrinking drops the oldest records at once, without waiting for the next Publish.
  log.SetCapacity(1);
  ASSERT_EQ(1u, log.Since(0).size());
  EXPECT_EQ(5u, log.Since(0)[0].Sequence);
  // Statistics count every record, not only those the ring still holds.
  ASSERT_EQ(1u, log.Statistics().size());
  EXPECT_EQ(5u, log.Statistics()[0].Answers);
}

TEST(ExchangeLog, StatisticsCountEachOutcomeOncePerStation) {
  TExchangeLog log;
  struct Row {
    TExchangeOutcome outcome;
    uint8_t code;
  };
  // Twelve requests, two of them good, leave ten failed. The late answer also counts as a missing
  // one, which makes NoAnswers 2, and the rejected one is counted as Garbled.
  const Row rows[] = {
      {TExchangeOutcome::Ok, 0},        {TExchangeOutcome::Ok, 0},
      {TExchangeOutcome::NoAnswer, 0},  {TExchangeOutcome::LateAnswer, 0},
      {TExchangeOutcome::CrcError, 0},  {TExchangeOutcome::ForeignStation, 0},
      {TExchangeOutcome::Exception, 2}, {TExchangeOutcome::Exception, 2},
      {TExchangeOutcome::Exception, 6}, {TExchangeOutcome::Short, 0},
      {TExchangeOutcome::Rejected, 0},  {TExchangeOutcome::Doubtful, 0},
  };
  for (const Row& row : rows) {
    TExchangeRecord r = Record(16, row.outcome, 5000);
    r.ExceptionCode = row.code;
    log.Publish(r);
  }
  // Station 3 is published after station 16 yet comes first in the statistics, which are ordered
  // by station number. Its 100000 must not show up as a response time.
  log.Publish(Record(3, TExchangeOutcome::NoAnswer, 100000, 8, 0));
  // Nothing was sent: no request counted.
  log.Publish(Record(16, TExchangeOutcome::Busy, -1, 0, 0));
  log.Publish(Record(16, TExchangeOutcome::DeviceLost, -1, 0, 0));

  const auto stats = log.Statistics();
  ASSERT_EQ(2u, stats.size());
  const TStationStatistics& s3 = stats[0];
  const TStationStatistics& s = stats[1];
  EXPECT_EQ(3u, s3.Station);
  EXPECT_EQ(1u, s3.Requests);
  EXPECT_EQ(1u, s3.NoAnswers);
  EXPECT_EQ(1u, s3.Failed);
  EXPECT_EQ(-1, s3.MaxUs) << "a missing answer has no response time";

  EXPECT_EQ(16u, s.Station);
  EXPECT_EQ(12u, s.Requests);
  EXPECT_EQ(2u, s.Answers);
  EXPECT_EQ(10u, s.Failed) << "every request sent that got no good answer";
  EXPECT_EQ(2u, s.NoAnswers);
  EXPECT_EQ(1u, s.LateAnswers);
  EXPECT_EQ(1u, s.CrcErrors);
  EXPECT_EQ(1u, s.Foreign);
  EXPECT_EQ(1u, s.Short);
  EXPECT_EQ(1u, s.Garbled);
  EXPECT_EQ(1u, s.Doubtful);
  EXPECT_EQ(1u, s.NotSent);
  EXPECT_EQ(1u, s.DeviceLost);
  EXPECT_EQ(3u, s.ExceptionCount());
  EXPECT_EQ(2u, s.Exceptions.at(2));
  EXPECT_EQ(1u, s.Exceptions.at(6));
  EXPECT_EQ(12u * 8, s.BytesOut);
  EXPECT_EQ(12u * 7, s.BytesIn);

  log.ResetStatistics();
  EXPECT_TRUE(log.Statistics().empty());
}

TEST(ExchangeLog, ResponseTimesGivePercentilesByNearestRankAndAHistogram) {
  TExchangeLog log;
  // 1 ms .. 100 ms, in a shuffled order.
  for (int i = 0; i < 100; ++i) {
    // 37 and 100 share no factor, so each value from 1 to 100 occurs exactly once: 1, 38, 75, 12
    // and so on.
    const int ms = (i * 37) % 100 + 1;
    log.Publish(Record(16, TExchangeOutcome::Ok, ms * 1000));
  }
  const TStationStatistics s = log.Statistics().at(0);
  // With 100 sorted values the nearest rank for a percentile is the percentile itself: rank 50
  // holds 50 ms, rank 95 holds 95 ms. Nothing is interpolated.
  EXPECT_EQ(50000, s.MedianUs);
  EXPECT_EQ(95000, s.P95Us);
  EXPECT_EQ(99000, s.P99Us);
  EXPECT_EQ(100000, s.MaxUs);
  // Edges 2, 5, 10, 20, 50, 100, 200, 500, 1000 ms and one bucket above.
  const std::vector<uint64_t> expected{2, 3, 5, 10, 30, 50, 0, 0, 0, 0};
  EXPECT_EQ(expected, s.Histogram);
}

TEST(ExchangeLog, TheCallbackGetsEveryRecordAndIsGoneOnceCleared) {
  TExchangeLog log;
  std::atomic<int> seen{0};
  std::atomic<uint64_t> lastSequence{0};
  // The callback holds references to locals that are destroyed before the log, so it must be
  // cleared before they go if anything could still publish.
  log.SetCallback([&](const TExchangeRecord& r) {
    ++seen;
    lastSequence = r.Sequence;
  });
  std::thread t([&] {
    for (int i = 0; i < 100; ++i) log.Publish(Record(16, TExchangeOutcome::Ok, 1000));
  });
  t.join();
  EXPECT_EQ(100, seen.load());
  EXPECT_EQ(100u, lastSequence.load());
  // An empty function removes the callback; the next record is still numbered, as 101, but no
  // longer handed over.
  log.SetCallback({});
  log.Publish(Record(16, TExchangeOutcome::Ok, 1000));
  EXPECT_EQ(100, seen.load());
  EXPECT_EQ(101u, log.LastSequence());
}

}  // namespace
