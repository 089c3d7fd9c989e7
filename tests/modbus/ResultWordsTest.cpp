// The one table of words per result and per exchange outcome: complete, and in step with the
// Modbus exception codes the codec maps to results.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "comm/CommTypes.h"
#include "core/ResultWords.h"
#include "modbus/ModBusRTUCodec.h"

namespace {

TEST(ResultWords, EveryResultHasItsNameAndBothKindsOfWords) {
  std::set<std::string> names;
  for (int i = 0; i <= ioNotConfirmed; ++i) {
    const auto r = static_cast<TProtocolIOResult>(i);
    const TResultWords& w = WordsFor(r);
    SCOPED_TRACE(w.Name);
    EXPECT_EQ(r, w.Result);
    EXPECT_EQ(0, std::string(w.Name).rfind("io", 0));
    EXPECT_TRUE(names.insert(w.Name).second) << "two results share a name";
    EXPECT_STRNE("", w.Operator);
    EXPECT_STRNE("", w.Technician);
    // Only success reads as success.
    EXPECT_EQ(r == ioOk, std::string(w.Operator) == "done");
    EXPECT_EQ(r == ioOk, std::string(w.Technician) == "ok");
  }
  EXPECT_STREQ("ioNotConfirmed", ProtocolIOResultName(ioNotConfirmed));
  EXPECT_STREQ("?", ProtocolIOResultName(static_cast<TProtocolIOResult>(ioNotConfirmed + 1)));
  EXPECT_EQ("unknown error", TechnicianWords(static_cast<TProtocolIOResult>(200)));
}

// The CLI names an exception by the code that came on the wire, so the code the codec maps to a
// result must be the one that result's words give.
TEST(ResultWords, AnExceptionIsNamedByTheCodeThatGivesItsResult) {
  int standard = 0;
  for (int code = 0; code <= 255; ++code) {
    const TProtocolIOResult r = ModBusRTU::ExceptionCodeToResult(static_cast<uint8_t>(code));
    if (r == ioCommError) continue;  // no standard exception
    ++standard;
    EXPECT_EQ(0, std::string(WordsFor(r).Technician).rfind("exception " + std::to_string(code) + ": ", 0))
        << code << " gives " << WordsFor(r).Name << ": " << WordsFor(r).Technician;
  }
  EXPECT_EQ(10, standard);
}

TEST(ExchangeOutcomeWords, EveryOutcomeHasItsNameAndTraceWordAndOnlyLineFaultsHaveOperatorWords) {
  std::set<std::string> names, traces;
  for (int i = 0; i <= static_cast<int>(TExchangeOutcome::Exception); ++i) {
    const auto o = static_cast<TExchangeOutcome>(i);
    const TExchangeOutcomeWords& w = WordsFor(o);
    SCOPED_TRACE(w.Name);
    EXPECT_EQ(o, w.Outcome);
    EXPECT_TRUE(names.insert(w.Name).second);
    EXPECT_TRUE(traces.insert(w.Trace).second) << "two outcomes read the same in the trace";
    const bool noLineFault = o == TExchangeOutcome::Ok || o == TExchangeOutcome::NotReady ||
                             o == TExchangeOutcome::Busy || o == TExchangeOutcome::DeviceLost;
    EXPECT_EQ(noLineFault, std::string(w.Operator).empty());
  }
  EXPECT_STREQ("?", ExchangeOutcomeName(static_cast<TExchangeOutcome>(99)));
}

}  // namespace
