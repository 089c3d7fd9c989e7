#pragma once
// Colours of the display controls: 0x00BBGGRR integers, as the panel's stored description holds
// them. A value with the top byte 0xFF names a system colour (button face, window, ...), which is
// resolved from the Qt palette when it is painted. clNone paints nothing; clDefault paints the
// control's own default.
//
// TGraphicsColor is a distinct type (an int32 underneath) so that Qt's meta-object system can tell
// colour properties from other integers: a colour property is a Q_PROPERTY of type TGraphicsColor.

#include <QColor>
#include <QMetaType>
#include <QPalette>

#include <cstdint>
#include <string>

struct TGraphicsColor {
  int32_t value = 0;
  constexpr TGraphicsColor() = default;
  constexpr TGraphicsColor(int32_t v) : value(v) {}  // NOLINT: colours are integers
  constexpr operator int32_t() const { return value; }
};
Q_DECLARE_METATYPE(TGraphicsColor)

constexpr TGraphicsColor ColorConst(uint32_t bits) { return TGraphicsColor(static_cast<int32_t>(bits)); }

inline constexpr uint32_t clSystemColor = 0xFF000000u;

inline constexpr TGraphicsColor clBlack = ColorConst(0x000000);
inline constexpr TGraphicsColor clMaroon = ColorConst(0x000080);
inline constexpr TGraphicsColor clGreen = ColorConst(0x008000);
inline constexpr TGraphicsColor clOlive = ColorConst(0x008080);
inline constexpr TGraphicsColor clNavy = ColorConst(0x800000);
inline constexpr TGraphicsColor clPurple = ColorConst(0x800080);
inline constexpr TGraphicsColor clTeal = ColorConst(0x808000);
inline constexpr TGraphicsColor clGray = ColorConst(0x808080);
inline constexpr TGraphicsColor clSilver = ColorConst(0xC0C0C0);
inline constexpr TGraphicsColor clRed = ColorConst(0x0000FF);
inline constexpr TGraphicsColor clLime = ColorConst(0x00FF00);
inline constexpr TGraphicsColor clYellow = ColorConst(0x00FFFF);
inline constexpr TGraphicsColor clBlue = ColorConst(0xFF0000);
inline constexpr TGraphicsColor clFuchsia = ColorConst(0xFF00FF);
inline constexpr TGraphicsColor clAqua = ColorConst(0xFFFF00);
inline constexpr TGraphicsColor clWhite = ColorConst(0xFFFFFF);
inline constexpr TGraphicsColor clMoneyGreen = ColorConst(0xC0DCC0);
inline constexpr TGraphicsColor clSkyBlue = ColorConst(0xF0CAA6);
inline constexpr TGraphicsColor clCream = ColorConst(0xF0FBFF);
inline constexpr TGraphicsColor clMedGray = ColorConst(0xA4A0A0);

inline constexpr TGraphicsColor clScrollBar = ColorConst(clSystemColor | 0);
inline constexpr TGraphicsColor clBackground = ColorConst(clSystemColor | 1);
inline constexpr TGraphicsColor clActiveCaption = ColorConst(clSystemColor | 2);
inline constexpr TGraphicsColor clInactiveCaption = ColorConst(clSystemColor | 3);
inline constexpr TGraphicsColor clMenu = ColorConst(clSystemColor | 4);
inline constexpr TGraphicsColor clWindow = ColorConst(clSystemColor | 5);
inline constexpr TGraphicsColor clWindowFrame = ColorConst(clSystemColor | 6);
inline constexpr TGraphicsColor clMenuText = ColorConst(clSystemColor | 7);
inline constexpr TGraphicsColor clWindowText = ColorConst(clSystemColor | 8);
inline constexpr TGraphicsColor clCaptionText = ColorConst(clSystemColor | 9);
inline constexpr TGraphicsColor clActiveBorder = ColorConst(clSystemColor | 10);
inline constexpr TGraphicsColor clInactiveBorder = ColorConst(clSystemColor | 11);
inline constexpr TGraphicsColor clAppWorkSpace = ColorConst(clSystemColor | 12);
inline constexpr TGraphicsColor clHighlight = ColorConst(clSystemColor | 13);
inline constexpr TGraphicsColor clHighlightText = ColorConst(clSystemColor | 14);
inline constexpr TGraphicsColor clBtnFace = ColorConst(clSystemColor | 15);
inline constexpr TGraphicsColor clBtnShadow = ColorConst(clSystemColor | 16);
inline constexpr TGraphicsColor clGrayText = ColorConst(clSystemColor | 17);
inline constexpr TGraphicsColor clBtnText = ColorConst(clSystemColor | 18);
inline constexpr TGraphicsColor clInactiveCaptionText = ColorConst(clSystemColor | 19);
inline constexpr TGraphicsColor clBtnHighlight = ColorConst(clSystemColor | 20);
inline constexpr TGraphicsColor cl3DDkShadow = ColorConst(clSystemColor | 21);
inline constexpr TGraphicsColor cl3DLight = ColorConst(clSystemColor | 22);
inline constexpr TGraphicsColor clInfoText = ColorConst(clSystemColor | 23);
inline constexpr TGraphicsColor clInfoBk = ColorConst(clSystemColor | 24);

inline constexpr TGraphicsColor clNone = ColorConst(0x1FFFFFFF);
inline constexpr TGraphicsColor clDefault = ColorConst(0x20000000);

// The 0x00BBGGRR value of a colour: system colours come from the application's palette (the Qt
// palette stands for the platform's system colours); clNone and clDefault are returned as they are.
uint32_t ColorToRGB(TGraphicsColor color);

// The colour as a QColor; clNone gives an invalid QColor, clDefault the given fallback.
QColor ColorToQColor(TGraphicsColor color, const QColor& fallback = QColor());

// 0x00BBGGRR of a QColor (alpha dropped).
TGraphicsColor QColorToColor(const QColor& color);

// The colour's name as the designer shows it ("clRed", "clBtnFace"), or "$" and eight
// hexadecimal digits for a colour without a name ("$00123456").
std::string ColorToString(TGraphicsColor color);
