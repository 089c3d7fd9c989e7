// The port's rules for answers that come late, on the in-memory port: an answer that arrives
// after its window is thrown away and teaches the peer's delay, a missing answer costs only the
// guard, and an answer that could be the missing one counts only if nothing follows it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "comm/CommPort.h"
#include "tests/support/MemoryPort.h"

namespace {

using testsupport::TMemoryPort;

// Three-byte answers: the peer's number and two bytes of their own.
BYTES Answer(uint32_t peer, uint8_t tag) { return {static_cast<uint8_t>(peer), tag, tag}; }

// A memory line answers at once; an answer counts as on time within this port's window of
// 50 ms (without one, a slowed machine's millisecond would make every answer late).
class TWindowedPort : public TMemoryPort {
 public:
  int32_t AnswerWindowMs(uint32_t) const override { return 50; }
};

// A port, the failures it told, and one exchange at a time.
struct TLine {
  TLine() {
    // One read attempt per part, as the panel has it: bytes after it are late. This port's late
    // bytes arrive right after the attempt, sooner than a real late answer, so the clearing
    // after a failed read part would take them before the port could see them.
    port.SetReadRetries(1);
    port.SetClearBuffersOnCommErrors(false);
    port.SetActive(true);
  }

  // One exchange with `peer`: the device answers `now` at once and `late` only after the read
  // attempt has ended.
  // The request is {peer, 3} unless given: requests of one length expect answers of one
  // shape, which a late answer to another of them could pass for.
  TExchangeResult Exchange(uint32_t peer, const BYTES& now, const BYTES& late = {},
                           const BYTES& request = {}) {
    port.respond = [this, now, late](const BYTES&) {
      port.ReceiveAfterNextRead(late);
      return now;
    };
    TExchangeRequest req;
    req.Peer = peer;
    req.Request = request.empty() ? BYTES{static_cast<uint8_t>(peer), 3} : request;
    req.FirstReadLength = 3;
    req.AnswerLength = 3;
    req.OnOutcome = [this](TExchangeOutcome o) { told.push_back(o); };
    callsBefore = port.Calls().size();
    return port.Transact(req);
  }

  // Whether the last exchange waited for input (for a first byte, a late answer or a follower).
  bool LastAwaited() {
    const auto calls = port.Calls();
    return std::find(calls.begin() + static_cast<long>(callsBefore), calls.end(), "await") != calls.end();
  }

  TWindowedPort port;
  std::vector<TExchangeOutcome> told;
  size_t callsBefore = 0;
};

TEST(LateAnswers, ALateAnswerIsThrownAwayAndTeachesThePeersDelay) {
  TLine line;
  // The answer to the first request comes only after its window: the request has failed, and
  // its answer must not pass for the answer to the next one of the same shape.
  TExchangeResult r = line.Exchange(16, {}, Answer(16, 1));
  EXPECT_EQ(TExchangeOutcome::NoAnswer, r.Outcome);
  EXPECT_EQ((std::vector<TExchangeOutcome>{TExchangeOutcome::NoAnswer}), line.told);
  EXPECT_EQ(1u, line.port.LateAnswers());
  EXPECT_EQ(0u, line.port.PendingInput()) << "the late answer was left on the line";
  EXPECT_GT(line.port.LearnedAnswerDelayMs(16), 0);
  // It was accounted for: nothing of it is still on its way.
  EXPECT_EQ(TPeerLine::Answering, line.port.PeerLine(16)) << PeerLineName(line.port.PeerLine(16));

  r = line.Exchange(16, Answer(16, 2));
  EXPECT_EQ(TExchangeOutcome::Ok, r.Outcome);
  EXPECT_EQ(Answer(16, 2), r.Answer);
  EXPECT_TRUE(line.LastAwaited()) << "the next request waits the learned delay for its first byte";
  EXPECT_EQ(1u, line.told.size()) << "a good exchange is not told as a failure";
  EXPECT_EQ(0, line.port.LearnedAnswerDelayMs(17)) << "another peer has learned nothing";
}

// A missing answer costs the guard (and the peer's learned delay), not the longest an answer
// may take. Its answer may then still be on its way: only an answer that could be mistaken for
// it (the same shape, to another request) is verified by waiting for what may follow.
TEST(LateAnswers, AMissingAnswerCostsTheGuardAndPutsOnlyLookalikeAnswersInDoubt) {
  TLine line;
  const BYTES other{16, 4};          // same shape as the default request {16, 3}
  const BYTES otherShape{16, 3, 0};  // another length: its answer cannot pass for the missing one
  EXPECT_EQ(TExchangeOutcome::NoAnswer, line.Exchange(16, {}).Outcome);
  EXPECT_TRUE(line.LastAwaited()) << "after a missing answer the line stays quiet for the guard";
  EXPECT_EQ(TPeerLine::Unanswered, line.port.PeerLine(16))
      << "nothing came within the guard: an answer may still come";
  EXPECT_TRUE(line.port.PeerInDoubt(16));
  EXPECT_EQ(0u, line.port.LateAnswers());

  // An answer of another shape is used at once and ends the doubt.
  TExchangeResult r = line.Exchange(16, Answer(16, 3), {}, otherShape);
  EXPECT_EQ(TExchangeOutcome::Ok, r.Outcome);
  EXPECT_FALSE(line.LastAwaited());
  EXPECT_FALSE(line.port.PeerInDoubt(16));

  // A repeat of the request that missing answer was for gets the same answer, late or not.
  ASSERT_EQ(TExchangeOutcome::NoAnswer, line.Exchange(16, {}).Outcome);
  r = line.Exchange(16, Answer(16, 4));
  EXPECT_EQ(TExchangeOutcome::Ok, r.Outcome);
  EXPECT_FALSE(line.LastAwaited());

  // Another request of the same shape: its answer counts once nothing follows it.
  ASSERT_EQ(TExchangeOutcome::NoAnswer, line.Exchange(16, {}).Outcome);
  r = line.Exchange(16, Answer(16, 5), {}, other);
  EXPECT_EQ(TExchangeOutcome::Ok, r.Outcome);
  EXPECT_EQ(Answer(16, 5), r.Answer);
  EXPECT_TRUE(line.LastAwaited());
  EXPECT_FALSE(line.port.PeerInDoubt(16));
}

TEST(LateAnswers, AnAnswerInDoubtFollowedByMoreBytesIsNotUsed) {
  struct Case {
    const char* name;
    bool stray;  // the doubt comes from bytes found before a request, else from a silent peer
  };
  for (const Case c : {Case{"after a missing answer", false}, Case{"after stray bytes", true}}) {
    SCOPED_TRACE(c.name);
    TLine line;
    if (c.stray) {
      ASSERT_EQ(TExchangeOutcome::Ok, line.Exchange(16, Answer(16, 1)).Outcome);
      line.port.Receive(Answer(16, 9));
    } else {
      ASSERT_EQ(TExchangeOutcome::NoAnswer, line.Exchange(16, {}).Outcome);
    }
    // An answer to another request of that shape arrives, and another right behind it: the
    // first may be the late answer to the earlier request, and which is whose cannot be told.
    TExchangeResult r = line.Exchange(16, Answer(16, 4), Answer(16, 5), BYTES{16, 4});
    EXPECT_EQ(TExchangeOutcome::Doubtful, r.Outcome);
    EXPECT_EQ(1u, line.port.DoubtfulAnswers());
    // Something came, so the peer is not unanswered; but which answer was whose is open.
    EXPECT_EQ(TPeerLine::InDoubt, line.port.PeerLine(16)) << PeerLineName(line.port.PeerLine(16));
    EXPECT_GT(line.port.LearnedAnswerDelayMs(16), 0);
    EXPECT_EQ(0u, line.port.PendingInput());
    // An answer that stands alone counts again.
    r = line.Exchange(16, Answer(16, 6));
    EXPECT_EQ(TExchangeOutcome::Ok, r.Outcome);
    EXPECT_EQ(Answer(16, 6), r.Answer);
    EXPECT_FALSE(line.port.PeerInDoubt(16));
  }
}

TEST(LateAnswers, TheLearnedDelayDecaysWhenAnswersComeOnTimeAgain) {
  TLine line;
  ASSERT_EQ(TExchangeOutcome::NoAnswer, line.Exchange(16, {}, Answer(16, 1)).Outcome);
  const int32_t learned = line.port.LearnedAnswerDelayMs(16);
  ASSERT_GT(learned, 0);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(TExchangeOutcome::Ok, line.Exchange(16, Answer(16, 2)).Outcome);
  EXPECT_EQ(learned, line.port.LearnedAnswerDelayMs(16)) << "halved only after 16 answers in a row";
  ASSERT_EQ(TExchangeOutcome::Ok, line.Exchange(16, Answer(16, 2)).Outcome);
  EXPECT_EQ(learned / 2 < 10 ? 0 : learned / 2, line.port.LearnedAnswerDelayMs(16));
}

}  // namespace
