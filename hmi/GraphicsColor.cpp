/*
 * Turns stored 0x00BBGGRR colour values into QColor objects and back, and gives them readable
 * names. Plain values are only split into bytes. System colours go through ColorToRGB, which looks
 * their index up in the Qt palette on each call, so a result follows the palette of that moment
 * and is not kept. The two special values, clNone and clDefault, have meaning only in
 * ColorToQColor and must be caught there before any conversion to RGB.
 */
#include "hmi/GraphicsColor.h"

#include <QGuiApplication>

#include <cstdio>

namespace {

struct NamedColor {
  TGraphicsColor color;
  const char* name;
};

const NamedColor kNames[] = {
    {clBlack, "clBlack"},
    {clMaroon, "clMaroon"},
    {clGreen, "clGreen"},
    {clOlive, "clOlive"},
    {clNavy, "clNavy"},
    {clPurple, "clPurple"},
    {clTeal, "clTeal"},
    {clGray, "clGray"},
    {clSilver, "clSilver"},
    {clRed, "clRed"},
    {clLime, "clLime"},
    {clYellow, "clYellow"},
    {clBlue, "clBlue"},
    {clFuchsia, "clFuchsia"},
    {clAqua, "clAqua"},
    {clWhite, "clWhite"},
    {clMoneyGreen, "clMoneyGreen"},
    {clSkyBlue, "clSkyBlue"},
    {clCream, "clCream"},
    {clMedGray, "clMedGray"},
    {clScrollBar, "clScrollBar"},
    {clBackground, "clBackground"},
    {clActiveCaption, "clActiveCaption"},
    {clInactiveCaption, "clInactiveCaption"},
    {clMenu, "clMenu"},
    {clWindow, "clWindow"},
    {clWindowFrame, "clWindowFrame"},
    {clMenuText, "clMenuText"},
    {clWindowText, "clWindowText"},
    {clCaptionText, "clCaptionText"},
    {clActiveBorder, "clActiveBorder"},
    {clInactiveBorder, "clInactiveBorder"},
    {clAppWorkSpace, "clAppWorkSpace"},
    {clHighlight, "clHighlight"},
    {clHighlightText, "clHighlightText"},
    {clBtnFace, "clBtnFace"},
    {clBtnShadow, "clBtnShadow"},
    {clGrayText, "clGrayText"},
    {clBtnText, "clBtnText"},
    {clInactiveCaptionText, "clInactiveCaptionText"},
    {clBtnHighlight, "clBtnHighlight"},
    {cl3DDkShadow, "cl3DDkShadow"},
    {cl3DLight, "cl3DLight"},
    {clInfoText, "clInfoText"},
    {clInfoBk, "clInfoBk"},
    {clNone, "clNone"},
    {clDefault, "clDefault"},
};

QPalette ApplicationPalette() {
  // QGuiApplication::palette() belongs to a GUI application. With no application object, or with a
  // plain QCoreApplication, the cast gives null and a default-built palette is used.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr)
    return QGuiApplication::palette();
  return QPalette();
}

// The palette colour standing for a system colour index.
QColor SystemColor(uint32_t index) {
  const QPalette p = ApplicationPalette();
  // The case numbers must stay equal to the low bytes of the system colour constants. clBtnShadow
  // is 0xFF000010, so index 16 gives Dark. Indexes 25 to 255 have no constant and get the button
  // colour.
  switch (index) {
    case 0: return p.color(QPalette::Button);           // scroll bar
    case 1: return p.color(QPalette::Window);           // desktop background
    case 2: return p.color(QPalette::Highlight);        // active caption
    case 3: return p.color(QPalette::Mid);              // inactive caption
    case 4: return p.color(QPalette::Window);           // menu
    case 5: return p.color(QPalette::Base);             // window
    case 6: return p.color(QPalette::Shadow);           // window frame
    case 7: return p.color(QPalette::WindowText);       // menu text
    case 8: return p.color(QPalette::Text);             // window text
    case 9: return p.color(QPalette::HighlightedText);  // caption text
    case 10: return p.color(QPalette::Button);          // active border
    case 11: return p.color(QPalette::Button);          // inactive border
    case 12: return p.color(QPalette::Mid);             // application workspace
    case 13: return p.color(QPalette::Highlight);
    case 14: return p.color(QPalette::HighlightedText);
    case 15: return p.color(QPalette::Button);  // button face
    case 16: return p.color(QPalette::Dark);    // button shadow
    case 17: return p.color(QPalette::Disabled, QPalette::Text);
    case 18: return p.color(QPalette::ButtonText);
    case 19: return p.color(QPalette::Disabled, QPalette::WindowText);
    case 20: return p.color(QPalette::Light);  // button highlight
    case 21: return p.color(QPalette::Shadow);
    case 22: return p.color(QPalette::Midlight);
    case 23: return p.color(QPalette::ToolTipText);
    case 24: return p.color(QPalette::ToolTipBase);
    default: return p.color(QPalette::Button);
  }
}

}  // namespace

uint32_t ColorToRGB(TGraphicsColor color) {
  const auto bits = static_cast<uint32_t>(color.value);
  // The whole top byte must be 0xFF. clNone (top byte 0x1F) and clDefault (0x20) therefore fail
  // the test and come back unchanged.
  if ((bits & 0xFF000000u) == clSystemColor)
    return static_cast<uint32_t>(QColorToColor(SystemColor(bits & 0xFFu)).value);
  return bits;
}

QColor ColorToQColor(TGraphicsColor color, const QColor& fallback) {
  // Both special values must be handled before the bytes are split: clNone would otherwise turn
  // into white (0xFFFFFF) and clDefault into black.
  if (color == clNone) return QColor();
  if (color == clDefault) return fallback;
  const uint32_t rgb = ColorToRGB(color);
  // Red sits in the lowest byte. clSkyBlue, 0xF0CAA6, gives red 166, green 202 and blue 240.
  return QColor(static_cast<int>(rgb & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                static_cast<int>((rgb >> 16) & 0xFF));
}

TGraphicsColor QColorToColor(const QColor& color) {
  // An invalid QColor has zero components and so becomes clBlack, which means that clNone does not
  // survive a trip through QColor.
  const QColor c = color.toRgb();
  return TGraphicsColor(static_cast<int32_t>(static_cast<uint32_t>(c.red()) |
                                             (static_cast<uint32_t>(c.green()) << 8) |
                                             (static_cast<uint32_t>(c.blue()) << 16)));
}

std::string ColorToString(TGraphicsColor color) {
  for (const NamedColor& n : kNames)
    if (n.color == color) return n.name;
  char buf[16];
  // The unsigned cast keeps values with the top bit set printable: 0xFF000019 gives "$FF000019".
  // Nine characters and the terminator fit the buffer.
  std::snprintf(buf, sizeof buf, "$%.8X", static_cast<unsigned>(static_cast<uint32_t>(color.value)));
  return buf;
}
