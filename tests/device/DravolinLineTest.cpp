// The controller's line settings and station from the command line: what the option values
// give, and that applying them moves every tag of the controller (blocks, elements, bits) to the
// station while the broadcast tags stay broadcasts.

#include <gtest/gtest.h>

#include "comm/SerialPort.h"
#include "core/Component.h"
#include "device/DravolinLine.h"
#include "device/DravolinNames.h"
#include "device/DravolinRegisterMap.h"

namespace {

TEST(DravolinLine, ApplyingMovesTheControllersTagsAndSetsThePort) {
  struct Row {
    // Filled in the order station, baud rate, parity, stop bits. Empty braces leave the defaults
    // of the settings type, which the first row expects to be station 16 at 19200 with even parity
    // and one stop bit.
    TDravolinLineSettings settings;
    uint32_t station;
    TSerialBaudRate baud;
    TSerialParity parity;
    TSerialStopBits stopBits;
  };
  const Row rows[] = {
      // Nothing given: the controller's own setup.
      {{}, 16, br19200, spEven, sb1},
      {{3, 9600, 'N', 2}, 3, br9600, spNone, sb2},
      {{247, 115200, 'O', 1}, 247, br115200, spOdd, sb1},
      // The rates of USB adapters.
      {{5, 921600, 'E', 1}, 5, br921600, spEven, sb1},
      {{6, 230400, 'N', 1}, 6, br230400, spNone, sb1},
  };
  for (const Row& r : rows) {
    // A new owner and map for each row, so that a setting which was not applied cannot pass on a
    // value left by the row before.
    TComponent owner;
    const TDravolinRegisterMap m = CreateDravolinRegisterMap(&owner);
    ApplyDravolinLineSettings(m, r.settings);
    EXPECT_EQ(m.SerialPortDriver1->BaudRate(), r.baud) << r.station;
    EXPECT_EQ(m.SerialPortDriver1->Paridade(), r.parity) << r.station;
    EXPECT_EQ(m.SerialPortDriver1->StopBits(), r.stopBits) << r.station;
    for (const TDravolinTagInfo& t : DescribeDravolinTags(m)) {
      // Station 0 is the Modbus broadcast address, so these two must still report 0 after a move
      // to station 3, when the other tags report 3. Walking the described tags reaches elements
      // and bits too, which would show a station that was set on the blocks only.
      const bool broadcast = t.Alias == "MovePlus" || t.Alias == "MoveMinus";
      EXPECT_EQ(t.Station, broadcast ? 0u : r.station) << t.Alias;
    }
    // Ends this row's components while their owner still exists; the pointers in m are not used
    // after this.
    owner.DestroyComponents();
  }
}

TEST(DravolinLine, OptionValuesAreTakenOrRefusedInWords) {
  struct Row {
    const char* option;
    const char* value;
    const char* error;  // "" when taken
  };
  // The option name is taken with or without its dashes. A refusal quotes the value as typed and
  // adds a bracketed hint when its form is at fault; a plain number that is merely not among the
  // choices, such as 0 or -9600, gets no hint.
  const Row rows[] = {
      {"--station", "1", ""},
      {"station", "247", ""},
      {"--station", "0", "--station expects 1 to 247, got '0'"},
      {"--station", "16x", "--station expects 1 to 247, got '16x' (not a decimal number)"},
      // The one number rule, as for --set and a settings file.
      {"--station", "0x10",
       "--station expects 1 to 247, got '0x10' (hexadecimal is not taken; write the decimal number 16)"},
      {"--station", " 12", "--station expects 1 to 247, got ' 12' (no spaces before or after the number)"},
      {"--station", "12 ", "--station expects 1 to 247, got '12 ' (no spaces before or after the number)"},
      {"--station", "+5", "--station expects 1 to 247, got '+5' (no plus sign)"},
      {"--station", "1e1", "--station expects 1 to 247, got '1e1' (no exponent; write 10)"},
      {"--station", "16.0",
       "--station expects 1 to 247, got '16.0' (it holds whole numbers: no decimal point, and nothing is "
       "rounded)"},
      {"--baud", "19,200",
       "--baud expects one of 110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, "
       "115200, 230400, 460800, 921600, got '19,200' (no thousands separators; write 19200)"},
      {"--baud", "38400", ""},
      {"--baud", "-9600",
       "--baud expects one of 110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, "
       "115200, 230400, 460800, 921600, got '-9600'"},
      {"--parity", "EVEN", ""},
      {"--parity", "o", ""},
      {"--parity", "mark", "--parity expects none, even or odd, got 'mark'"},
      {"--stop-bits", "2", ""},
      {"--stop-bits", "3", "--stop-bits expects 1 or 2, got '3'"},
  };
  for (const Row& r : rows) {
    TDravolinLineSettings s;
    // The returned text is the verdict: empty means the value was taken, so one comparison covers
    // both outcomes.
    EXPECT_EQ(ParseDravolinLineOption(r.option, r.value, s), r.error) << r.option << " " << r.value;
  }
  // One settings object takes two options in turn, as a command line fills it. The lower-case o
  // must be stored as the capital O, the form the settings of the other test use.
  TDravolinLineSettings s;
  ASSERT_EQ(ParseDravolinLineOption("--parity", "o", s), "");
  EXPECT_EQ(s.Parity, 'O');
  ASSERT_EQ(ParseDravolinLineOption("--baud", "38400", s), "");
  EXPECT_EQ(s.Baud, 38400u);
}

}  // namespace
