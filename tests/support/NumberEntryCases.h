#pragma once
// Entries for a 16-bit unsigned register (0 to 65535), refused and accepted by the one number
// rule. The same table is run through every entry point: the parser itself, dravolin-cli --set,
// a settings file and an edit box of the window.

#include <string>
#include <vector>

struct TNumberEntryCase {
  const char* Text;
  bool Accepted;
  double Value;        // when accepted
  const char* Reason;  // a part of the reason, when refused
  // The text is a number in JSON's grammar, so a settings file can hold it as a number (the
  // others make the file invalid JSON, which is refused for that).
  bool Json;
  // Refused only for spaces around it: in a JSON file those are layout, not part of the number.
  bool Spaces = false;
};

inline const std::vector<TNumberEntryCase>& WordEntryCases() {
  static const std::vector<TNumberEntryCase> cases = {
      {"12", true, 12, "", true},
      {"0", true, 0, "", true},
      {"65535", true, 65535, "", true},
      {"12,000", false, 0, "no thousands separators; write 12000", false},
      {"12 000", false, 0, "no thousands separators; write 12000", false},
      {"1,5", false, 0, "no decimal comma", false},
      {"4.9999999999999999999", false, 0, "whole numbers: no decimal point", true},
      {"5.0", false, 0, "whole numbers: no decimal point", true},
      {"5.", false, 0, "whole numbers: no decimal point", false},
      {"0x10", false, 0, "hexadecimal is not taken; write the decimal number 16", false},
      {"0x1p4", false, 0, "hexadecimal is not taken", false},
      {" 12", false, 0, "no spaces before or after the number", false, true},
      {"12 ", false, 0, "no spaces before or after the number", false, true},
      {"-0", false, 0, "no minus sign: it holds no negative numbers", true},
      {"1e3", false, 0, "no exponent; write 1000", true},
      {"+5", false, 0, "no plus sign", false},
      {"012", false, 0, "no leading zeros; write 12", false},
      {"65536", false, 0, "whole numbers from 0 to 65535", true},
      {"-5", false, 0, "whole numbers from 0 to 65535", true},
      {"fast", false, 0, "not a decimal number", false},
  };
  return cases;
}
