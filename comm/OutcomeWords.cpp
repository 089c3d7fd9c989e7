// The words of the exchange outcomes (comm/CommTypes.h).

#include <iterator>

#include "comm/CommTypes.h"

namespace {

// One row per outcome, in the enumeration's order.
// clang-format off
constexpr TExchangeOutcomeWords kWords[] = {
  {TExchangeOutcome::Ok,             "Ok",             "answered",            ""},
  {TExchangeOutcome::NotReady,       "NotReady",       "port closed",         ""},
  {TExchangeOutcome::Busy,           "Busy",           "line busy",           ""},
  {TExchangeOutcome::WriteFailed,    "WriteFailed",    "write failed",        "the request did not leave the port"},
  {TExchangeOutcome::NoAnswer,       "NoAnswer",       "no answer",           "no answer from the controller"},
  {TExchangeOutcome::Rejected,       "Rejected",       "garbled",             "the answer was garbled"},
  {TExchangeOutcome::Short,          "Short",          "short",               "the answer was cut short"},
  {TExchangeOutcome::DeviceLost,     "DeviceLost",     "device lost",         ""},
  {TExchangeOutcome::Doubtful,       "Doubtful",       "doubtful",            "an answer that may belong to an earlier request"},
  {TExchangeOutcome::LateAnswer,     "LateAnswer",     "late answer drained", "the answer came too late"},
  {TExchangeOutcome::CrcError,       "CrcError",       "CRC error",           "the answer was garbled (CRC error)"},
  {TExchangeOutcome::ForeignStation, "ForeignStation", "foreign station",     "an answer from another station"},
  {TExchangeOutcome::Exception,      "Exception",      "exception",           "refused by the controller"},
};
// clang-format on

constexpr bool InOrder() {
  // Row i has to hold the outcome whose value is i, because WordsFor uses that value as the index:
  // Busy sits in row 2 and must equal 2.
  for (size_t i = 0; i < std::size(kWords); ++i)
    if (static_cast<size_t>(kWords[i].Outcome) != i) return false;
  return true;
}
// This counts on Exception being the last enumerator: 13 rows need it to equal 12. An outcome
// inserted before it makes it 13 and stops the build until a row is added; a new last outcome
// needs this line changed too.
static_assert(std::size(kWords) == static_cast<size_t>(TExchangeOutcome::Exception) + 1,
              "an outcome without words");
static_assert(InOrder(), "the rows follow the enumeration");

// Outcome only fills the field here; the words are what tell this row from the real Exception row.
constexpr TExchangeOutcomeWords kOutside = {TExchangeOutcome::Exception, "?", "?",
                                            "failed for an unknown reason"};

}  // namespace

// A value past the table, 13 or more, gets kOutside instead of an out-of-range read. Both are
// static, so the returned reference stays valid.
const TExchangeOutcomeWords& WordsFor(TExchangeOutcome Outcome) {
  const auto i = static_cast<size_t>(Outcome);
  return i < std::size(kWords) ? kWords[i] : kOutside;
}
