#pragma once
// The words for every result a tag can get, in one table: the name that scripts, JSON and logs
// use ("ioTimeOut"), the operator's words in the window ("no answer from the controller"), and
// the technician's words of dravolin-cli ("no answer"). Every program says a result through
// this table, so the window and the CLI can never disagree about what one means.

#include <string>

#include "core/Types.h"

struct TResultWords {
  TProtocolIOResult Result;
  const char* Name;        // the enumerator's own name
  const char* Operator;    // a phrase that completes "reading failed: ..." in the window
  const char* Technician;  // short, for the CLI's lines and the trace
};

// The words of Result; an ordinal outside the enumeration gets the words of ioUnknownError with
// the name "?".
const TResultWords& WordsFor(TProtocolIOResult Result);

inline std::string OperatorWords(TProtocolIOResult Result) { return WordsFor(Result).Operator; }
inline std::string TechnicianWords(TProtocolIOResult Result) { return WordsFor(Result).Technician; }
