#pragma once
// The command line as the three programs (panel, CLI, simulator) read it: long options only by
// their exact names (no prefix guessing: "--onc" is not "--once"), "did you mean" suggestions for
// misspelt options and names, and one form of error:
//
//   PROGRAM: MESSAGE
//   Try 'PROGRAM --help'.

#include <getopt.h>

#include <string>
#include <vector>

namespace dravolin::cmdline {

// The candidates nearest to `typed` by edit distance, case ignored: those at the smallest
// distance, if that distance is small for the length of `typed` (a third of it, at least 1,
// at most 3), in the order of `candidates`; at most `limit`. A candidate that begins with what
// was typed (three characters or more) counts as one edit away. Empty when nothing is near.
std::vector<std::string> NearestNames(const std::string& typed, const std::vector<std::string>& candidates,
                                      size_t limit = 3);

// "; did you mean 'A'?" or "; did you mean 'A' or 'B'?", or "" when nothing is near.
std::string DidYouMean(const std::string& typed, const std::vector<std::string>& candidates);

// Checks every "--NAME" and "--NAME=VALUE" in argv[1..argc) against `options` (a getopt_long
// table ending with a zero entry) before getopt_long sees them, which would take an unambiguous
// prefix for the option. Skips the value of an option that takes one as the next argument, and
// stops at "--". On an unknown name sets `error` ("unknown option '--onc'; did you mean
// '--once'?") and returns false.
bool CheckExactLongOptions(int argc, char* const* argv, const option* options, std::string& error);

// The two lines of a usage error, each ending with a newline.
std::string UsageError(const std::string& program, const std::string& message);

}  // namespace dravolin::cmdline
