#pragma once
// The window from the keyboard and for assistive technology: the command and fault icons take
// focus by Tab in the window's order (not by a click) and switch with Space or Enter as with a
// click; a mouse press outside an enabled box takes the focus away from the box or icon; icons and input
// status fields carry accessible names and tooltips with their signal and bit; the status lines
// say what they report. Run once, after the window's description has been loaded.

#include <string>

class TForm1;
class TTagBit;

void SetUpKeyboardAccess(TForm1& form);

// "Y3 Stop — output word bit 2", "X7 Run- — input word bit 6" (from the register map's names).
std::string SignalToolTip(const TTagBit* bit);
