/*
 * Checks long option names ahead of getopt_long and words the errors. CheckExactLongOptions walks
 * the arguments and hands an unknown name to DidYouMean, which phrases the candidates that
 * NearestNames picked by edit distance. Nothing is printed and no state is kept; the texts go back
 * to the caller.
 */
#include "device/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace dravolin::cmdline {

namespace {

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Levenshtein distance: insertions, deletions and substitutions each count one.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // A single row replaces the full table: row[j] holds the previous line's value until it is
    // overwritten, and diagonal keeps that line's value at j - 1.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> NearestNames(const std::string& typed, const std::vector<std::string>& candidates,
                                      size_t limit) {
  const std::string t = Lower(typed);
  // Five typed characters allow 1 edit, seven allow 2, nine or more allow 3.
  const size_t allowed = std::clamp<size_t>(t.size() / 3, 1, 3);
  size_t best = allowed + 1;
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    const std::string lower = Lower(c);
    size_t d = EditDistance(t, lower);
    // What was typed may be the start of the name (what getopt_long would have taken for it).
    if (t.size() >= 3 && lower.size() > t.size() && lower.compare(0, t.size(), t) == 0)
      d = std::min<size_t>(d, 1);
    if (d > allowed || d > best) continue;
    // A closer candidate discards the farther ones found so far; equal distances collect.
    if (d < best) {
      best = d;
      out.clear();
    }
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string DidYouMean(const std::string& typed, const std::vector<std::string>& candidates) {
  const std::vector<std::string> near = NearestNames(typed, candidates);
  if (near.empty()) return {};
  std::string text = "; did you mean ";
  for (size_t i = 0; i < near.size(); ++i) {
    if (i > 0) text += i + 1 == near.size() ? " or " : ", ";
    text += "'" + near[i] + "'";
  }
  return text + "?";
}

bool CheckExactLongOptions(int argc, char* const* argv, const option* options, std::string& error) {
  std::vector<std::string> names;
  for (const option* o = options; o->name; ++o) names.push_back(std::string("--") + o->name);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) continue;
    const size_t eq = arg.find('=');
    // eq counts from the start of arg, dashes included: in "--baud=9600" it is 6, leaving the four
    // characters "baud".
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const option* found = nullptr;
    for (const option* o = options; o->name; ++o)
      if (name == o->name) found = o;
    if (!found) {
      error = "unknown option '--" + name + "'" + DidYouMean("--" + name, names);
      return false;
    }
    // Steps over the separate value, so that one beginning with "--" is not checked as an option.
    if (found->has_arg == required_argument && eq == std::string::npos) ++i;
  }
  return true;
}

std::string UsageError(const std::string& program, const std::string& message) {
  return program + ": " + message + "\nTry '" + program + " --help'.\n";
}

}  // namespace dravolin::cmdline
