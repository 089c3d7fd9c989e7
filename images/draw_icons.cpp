// draw-icons: draws the panel's command, fault and input-field pictures.
//
// Usage: draw-icons [output-directory]   (default: the current directory)
//
// Every picture is drawn from geometry alone (no fonts), so the result does not
// depend on the fonts installed on the machine. Icons are written as Windows
// .ico files holding a 32x32 and a 16x16 image, 32 bits per pixel with alpha;
// the ICO container is written here so that no ICO writer plugin is needed.
// The small pictures of the input status fields are 16x16 PNG files; the
// application icon is written in several sizes as PNG files into "appicon".
//
// No opaque pixel is pure black: the panel's icon controls may treat black as
// their transparent colour.

#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>
#include <QString>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// ICO container

void putU8(QByteArray& out, unsigned v) { out.append(static_cast<char>(v & 0xFF)); }
void putU16(QByteArray& out, unsigned v) {
  putU8(out, v);
  putU8(out, v >> 8);
}
void putU32(QByteArray& out, std::uint32_t v) {
  putU16(out, v & 0xFFFF);
  putU16(out, v >> 16);
}

// One icon image as a DIB: BITMAPINFOHEADER with doubled height, the 32-bit
// BGRA pixels bottom-up, then the 1-bit AND mask (bit set = transparent) for
// readers that ignore the alpha channel.
QByteArray dibOf(const QImage& src) {
  const QImage img = src.convertToFormat(QImage::Format_ARGB32);
  const int w = img.width();
  const int h = img.height();
  const int maskStride = ((w + 31) / 32) * 4;
  const std::uint32_t pixelBytes = static_cast<std::uint32_t>(w) * static_cast<std::uint32_t>(h) * 4;
  const std::uint32_t maskBytes = static_cast<std::uint32_t>(maskStride) * static_cast<std::uint32_t>(h);

  QByteArray out;
  putU32(out, 40);                                 // biSize
  putU32(out, static_cast<std::uint32_t>(w));      // biWidth
  putU32(out, static_cast<std::uint32_t>(2 * h));  // biHeight: colour rows + mask rows
  putU16(out, 1);                                  // biPlanes
  putU16(out, 32);                                 // biBitCount
  putU32(out, 0);                                  // biCompression = BI_RGB
  putU32(out, pixelBytes + maskBytes);             // biSizeImage
  putU32(out, 0);                                  // biXPelsPerMeter
  putU32(out, 0);                                  // biYPelsPerMeter
  putU32(out, 0);                                  // biClrUsed
  putU32(out, 0);                                  // biClrImportant

  for (int y = h - 1; y >= 0; --y) {
    const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      const QRgb p = line[x];
      if (qAlpha(p) == 0) {
        putU32(out, 0);
      } else {
        putU8(out, static_cast<unsigned>(qBlue(p)));
        putU8(out, static_cast<unsigned>(qGreen(p)));
        putU8(out, static_cast<unsigned>(qRed(p)));
        putU8(out, static_cast<unsigned>(qAlpha(p)));
      }
    }
  }
  for (int y = h - 1; y >= 0; --y) {
    const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    QByteArray row(maskStride, '\0');
    for (int x = 0; x < w; ++x)
      if (qAlpha(line[x]) == 0)
        row[x / 8] = static_cast<char>(static_cast<unsigned char>(row[x / 8]) | (0x80u >> (x % 8)));
    out.append(row);
  }
  return out;
}

// ICONDIR, one ICONDIRENTRY per image, then the images. The largest image comes
// first, because a plain image load takes the first one.
QByteArray icoOf(const std::vector<QImage>& images) {
  std::vector<QByteArray> dibs;
  for (const QImage& img : images) dibs.push_back(dibOf(img));

  QByteArray out;
  putU16(out, 0);  // reserved
  putU16(out, 1);  // type: icon
  putU16(out, static_cast<unsigned>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    putU8(out, images[i].width() >= 256 ? 0 : static_cast<unsigned>(images[i].width()));
    putU8(out, images[i].height() >= 256 ? 0 : static_cast<unsigned>(images[i].height()));
    putU8(out, 0);    // colour count: not palettised
    putU8(out, 0);    // reserved
    putU16(out, 1);   // planes
    putU16(out, 32);  // bits per pixel
    putU32(out, static_cast<std::uint32_t>(dibs[i].size()));
    putU32(out, offset);
    offset += static_cast<std::uint32_t>(dibs[i].size());
  }
  for (const QByteArray& d : dibs) out.append(d);
  return out;
}

bool writeFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return f.write(data) == data.size() && f.flush();
}

// ---------------------------------------------------------------------------
// Colours and shared drawing helpers. All drawing uses a 32x32 design grid
// (16x16 for the input-field pictures); the painter scales it to the image.

enum class Tint { Blue, Red };

struct Palette {
  QColor light, dark, edge;
};

Palette paletteOf(Tint t) {
  if (t == Tint::Blue) return {QColor(0x6A, 0xA8, 0xF0), QColor(0x1C, 0x4F, 0xB0), QColor(0x10, 0x2A, 0x5E)};
  return {QColor(0xFF, 0x6E, 0x5E), QColor(0xC0, 0x12, 0x12), QColor(0x5E, 0x08, 0x08)};
}

const QColor kWhite(0xFF, 0xFF, 0xFF);

// Fills a shape with a top-to-bottom gradient of the tint and outlines it.
void fillShape(QPainter& p, const QPainterPath& shape, Tint t) {
  const Palette pal = paletteOf(t);
  const QRectF r = shape.boundingRect();
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0.0, pal.light);
  g.setColorAt(1.0, pal.dark);
  p.setPen(QPen(pal.edge, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(g);
  p.drawPath(shape);
}

QPen symbolPen(double width = 2.4, const QColor& c = kWhite) {
  return QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

QPainterPath polygonPath(std::initializer_list<QPointF> pts) {
  QPainterPath path;
  path.addPolygon(QPolygonF(QList<QPointF>(pts)));
  path.closeSubpath();
  return path;
}

// Rounded square badge that carries a white symbol.
void badge(QPainter& p, Tint t) {
  QPainterPath path;
  path.addRoundedRect(QRectF(1.5, 1.5, 29, 29), 6, 6);
  fillShape(p, path, t);
}

// Warning triangle that carries a white symbol.
void warningTriangle(QPainter& p, Tint t) {
  QPainterPath path;
  path.moveTo(16, 1.8);
  path.lineTo(30.6, 28.4);
  path.quadTo(31.2, 30, 29.4, 30);
  path.lineTo(2.6, 30);
  path.quadTo(0.8, 30, 1.4, 28.4);
  path.closeSubpath();
  fillShape(p, path, t);
}

QPainterPath octagonPath(double cx, double cy, double r) {
  QPolygonF poly;
  for (int i = 0; i < 8; ++i) {
    const double a = (22.5 + 45.0 * i) * M_PI / 180.0;
    poly << QPointF(cx + r * std::cos(a), cy + r * std::sin(a));
  }
  QPainterPath path;
  path.addPolygon(poly);
  path.closeSubpath();
  return path;
}

void arrowHead(QPainter& p, QPointF tip, QPointF from, double len, double halfWidth, const QColor& c) {
  const double dx = tip.x() - from.x();
  const double dy = tip.y() - from.y();
  const double n = std::hypot(dx, dy);
  const double ux = dx / n, uy = dy / n;
  const QPointF base(tip.x() - ux * len, tip.y() - uy * len);
  const QPointF side(-uy * halfWidth, ux * halfWidth);
  p.setPen(QPen(c, 0.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(c);
  p.drawPolygon(QPolygonF({tip, base + side, base - side}));
}

// Electrical switch symbol: two terminals and a blade, open or closed.
void switchSymbol(QPainter& p, double y, double x0, double x1, bool closed, const QColor& c = kWhite) {
  p.setPen(symbolPen(2.2, c));
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(4.5, y), QPointF(x0, y));
  p.drawLine(QPointF(x1, y), QPointF(27.5, y));
  p.setBrush(c);
  p.setPen(symbolPen(1.0, c));
  p.drawEllipse(QPointF(x0, y), 2.0, 2.0);
  p.drawEllipse(QPointF(x1, y), 2.0, 2.0);
  p.setPen(symbolPen(2.4, c));
  if (closed) p.drawLine(QPointF(x0, y), QPointF(x1, y - 2.2));
  else p.drawLine(QPointF(x0, y), QPointF(x1 - 1, y - 8.5));
}

// Thermometer: stem and bulb, with scale ticks on its right.
void thermometer(QPainter& p, double cx, double top, double bulbY, double fill, Tint t) {
  p.setPen(Qt::NoPen);
  p.setBrush(kWhite);
  QPainterPath body;
  body.addRoundedRect(QRectF(cx - 2.4, top, 4.8, bulbY - top), 2.4, 2.4);
  body.addEllipse(QPointF(cx, bulbY), 4.0, 4.0);
  body.setFillRule(Qt::WindingFill);
  p.drawPath(body.simplified());
  // The liquid column in the tint's dark colour.
  const QColor liquid = paletteOf(t).dark;
  p.setBrush(liquid);
  p.drawEllipse(QPointF(cx, bulbY), 2.3, 2.3);
  p.drawRoundedRect(QRectF(cx - 0.9, fill, 1.8, bulbY - fill), 0.9, 0.9);
  p.setPen(symbolPen(1.4));
  for (double y = top + 2.5; y < bulbY - 4; y += 3.0) p.drawLine(QPointF(cx + 4.2, y), QPointF(cx + 6.4, y));
}

// ---------------------------------------------------------------------------
// The command and fault icons (32x32 design grid)

// Large arrow: the idle picture of "Run+" / "Run-".
void drawBigArrow(QPainter& p, Tint t, bool left) {
  if (left) {
    p.translate(32, 0);
    p.scale(-1, 1);
  }
  fillShape(
      p, polygonPath({{2.5, 11}, {15.5, 11}, {15.5, 3.5}, {29.5, 16}, {15.5, 28.5}, {15.5, 21}, {2.5, 21}}),
      t);
  // Light edge along the top of the shaft for some depth.
  p.setPen(QPen(QColor(255, 255, 255, 110), 1.0, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(4, 12.6), QPointF(15, 12.6));
}

// Moving arrow with speed lines: the running picture of "Run+" / "Run-".
void drawRunArrow(QPainter& p, Tint t, bool left) {
  if (left) {
    p.translate(32, 0);
    p.scale(-1, 1);
  }
  fillShape(
      p,
      polygonPath({{11, 11.5}, {18.5, 11.5}, {18.5, 4.5}, {30, 16}, {18.5, 27.5}, {18.5, 20.5}, {11, 20.5}}),
      t);
  // Speed lines behind the arrow.
  for (const QRectF& r : {QRectF(4, 6.3, 9, 3.4), QRectF(1.5, 14.3, 8, 3.4), QRectF(4, 22.3, 9, 3.4)}) {
    QPainterPath bar;
    bar.addRoundedRect(r, 1.7, 1.7);
    fillShape(p, bar, t);
  }
}

void drawStop(QPainter& p, Tint t) {
  fillShape(p, octagonPath(16, 16, 15.2), t);
  p.setPen(symbolPen(1.6));
  p.setBrush(Qt::NoBrush);
  p.drawPath(octagonPath(16, 16, 12.6));
  p.setPen(Qt::NoPen);
  p.setBrush(kWhite);
  p.drawRoundedRect(QRectF(10.5, 10.5, 11, 11), 1.5, 1.5);
}

// Step/direction mode: a step pulse train above a direction arrow.
void drawStepDir(QPainter& p, Tint t) {
  badge(p, t);
  p.setPen(symbolPen(2.0));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF(
      {{5, 15}, {9, 15}, {9, 7}, {13.5, 7}, {13.5, 15}, {18, 15}, {18, 7}, {22.5, 7}, {22.5, 15}, {27, 15}}));
  p.setPen(symbolPen(2.2));
  p.drawLine(QPointF(8, 23), QPointF(24, 23));
  arrowHead(p, QPointF(28, 23), QPointF(20, 23), 5.5, 3.6, kWhite);
  arrowHead(p, QPointF(4, 23), QPointF(12, 23), 5.5, 3.6, kWhite);
}

// Hi-Z: a plug pulled out of its socket.
void drawDisconnected(QPainter& p, Tint t) {
  badge(p, t);
  const QColor bg = paletteOf(t).dark;
  p.setPen(symbolPen(2.4));
  p.drawLine(QPointF(4, 16), QPointF(7, 16));    // cable into the plug
  p.drawLine(QPointF(24, 16), QPointF(28, 16));  // cable out of the socket
  p.setPen(Qt::NoPen);
  p.setBrush(kWhite);
  p.drawRoundedRect(QRectF(6, 11, 5.5, 10), 1.5, 1.5);  // plug
  p.drawRect(QRectF(11.5, 12.6, 3, 1.8));               // its two pins
  p.drawRect(QRectF(11.5, 17.6, 3, 1.8));
  p.drawRoundedRect(QRectF(19, 11, 5.5, 10), 1.5, 1.5);  // socket
  p.setBrush(bg);
  p.drawRect(QRectF(19, 12.6, 2.5, 1.8));  // its two holes
  p.drawRect(QRectF(19, 17.6, 2.5, 1.8));
  // Spark marks above and below the gap.
  p.setPen(symbolPen(1.5));
  p.drawLine(QPointF(16.75, 4.5), QPointF(16.75, 8.0));
  p.drawLine(QPointF(12.5, 5.5), QPointF(14.2, 8.6));
  p.drawLine(QPointF(21.0, 5.5), QPointF(19.3, 8.6));
  p.drawLine(QPointF(16.75, 24.0), QPointF(16.75, 27.5));
  p.drawLine(QPointF(12.5, 26.5), QPointF(14.2, 23.4));
  p.drawLine(QPointF(21.0, 26.5), QPointF(19.3, 23.4));
}

void drawHome(QPainter& p, Tint t) {
  badge(p, t);
  const QColor bg = paletteOf(t).dark;
  p.setPen(symbolPen(1.0));
  p.setBrush(kWhite);
  p.drawPolygon(
      QPolygonF({{16, 5}, {27.5, 15.5}, {24.5, 15.5}, {24.5, 26.5}, {7.5, 26.5}, {7.5, 15.5}, {4.5, 15.5}}));
  p.setPen(Qt::NoPen);
  p.setBrush(bg);
  p.drawRoundedRect(QRectF(13.5, 19, 5, 7.5), 1, 1);
  // Chimney.
  p.setBrush(kWhite);
  p.drawRect(QRectF(21, 6.5, 2.6, 5));
}

// Go to switch: an open limit switch.
void drawSwitchOpen(QPainter& p, Tint t) {
  badge(p, t);
  switchSymbol(p, 20, 9, 23, false);
}

// Release switch: the switch closed.
void drawSwitchClosed(QPainter& p, Tint t) {
  badge(p, t);
  switchSymbol(p, 19, 9, 23, true);
}

// Go to switch minus: an arrow pointing to the switch at the negative end.
void drawSwitchMinus(QPainter& p, Tint t) {
  badge(p, t);
  switchSymbol(p, 24, 9, 23, false);
  p.setPen(symbolPen(2.4));
  p.drawLine(QPointF(11, 9), QPointF(27, 9));
  arrowHead(p, QPointF(4.5, 9), QPointF(12, 9), 6.5, 4.2, kWhite);
}

// Switch reset zero: the switch with a zero above it.
void drawSwitchZero(QPainter& p, Tint t) {
  badge(p, t);
  switchSymbol(p, 24.5, 9, 23, false);
  p.setPen(symbolPen(2.4));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(16, 9.5), 3.8, 5.3);
}

void drawThermalWarning(QPainter& p, Tint t) {
  warningTriangle(p, t);
  thermometer(p, 14.5, 10.5, 23.5, 15, t);
}

// Supply voltage drop: a "V" and a falling arrow.
void drawVoltageDrop(QPainter& p, Tint t) {
  warningTriangle(p, t);
  p.setPen(symbolPen(2.4));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({{9.5, 15}, {13, 26}, {16.5, 15}}));
  p.drawLine(QPointF(21.5, 13.5), QPointF(21.5, 21));
  arrowHead(p, QPointF(21.5, 27), QPointF(21.5, 20), 6.5, 3.8, kWhite);
}

// Gate drive low: a signal edge falling to low, with a downward arrow on it.
void drawGateLow(QPainter& p, Tint t) {
  warningTriangle(p, t);
  p.setPen(symbolPen(2.4));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({{8.5, 14.5}, {15.5, 14.5}, {15.5, 20.5}}));
  arrowHead(p, QPointF(15.5, 26), QPointF(15.5, 19), 5.5, 3.6, kWhite);
  p.setPen(symbolPen(2.4));
  p.drawLine(QPointF(15.5, 26.2), QPointF(25, 26.2));
}

// Over-current: the protection symbol "I>".
void drawOverCurrent(QPainter& p, Tint t) {
  warningTriangle(p, t);
  p.setPen(symbolPen(2.6));
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(12.5, 13.5), QPointF(12.5, 26));
  p.setPen(symbolPen(1.8));
  p.drawLine(QPointF(10, 13.2), QPointF(15, 13.2));
  p.drawLine(QPointF(10, 26.3), QPointF(15, 26.3));
  p.setPen(symbolPen(2.6));
  p.drawPolyline(QPolygonF({{17.5, 14.5}, {23, 20}, {17.5, 25.5}}));
}

// Thermal shutdown: a thermometer in a stop octagon.
void drawThermalShutdown(QPainter& p, Tint t) {
  fillShape(p, octagonPath(16, 16, 15.2), t);
  p.setPen(symbolPen(1.6));
  p.setBrush(Qt::NoBrush);
  p.drawPath(octagonPath(16, 16, 12.6));
  thermometer(p, 14.5, 7.5, 21, 11.5, t);
}

// ---------------------------------------------------------------------------
// The input status field pictures (16x16 design grid). Dark symbols, readable
// on the field's normal button-face colour and on its red "input on" colour.

const QColor kInk(0x1A, 0x22, 0x30);

QPen inkPen(double width = 1.6) { return QPen(kInk, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

// Lines sit on whole pixels (width 2 centred on a grid line) to stay crisp.
void drawInSwitch(QPainter& p) {
  p.setPen(QPen(kInk, 2.0, Qt::SolidLine, Qt::FlatCap));
  p.drawLine(QPointF(0, 12), QPointF(3, 12));
  p.drawLine(QPointF(13, 12), QPointF(16, 12));
  p.setPen(Qt::NoPen);
  p.setBrush(kInk);
  p.drawEllipse(QPointF(4, 12), 2.0, 2.0);
  p.drawEllipse(QPointF(12, 12), 2.0, 2.0);
  p.setPen(inkPen(2.0));
  p.drawLine(QPointF(4, 12), QPointF(12.5, 4.5));
}

// A plain digital input: a signal arrow into a terminal.
void drawInInput(QPainter& p) {
  p.setPen(inkPen(2.0));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(11.5, 8), 3.5, 3.5);
  p.setPen(QPen(kInk, 2.0, Qt::SolidLine, Qt::FlatCap));
  p.drawLine(QPointF(0.5, 8), QPointF(4.5, 8));
  arrowHead(p, QPointF(8.5, 8), QPointF(3, 8), 4.5, 3.2, kInk);
}

void drawInRun(QPainter& p) {
  p.setPen(inkPen(1.0));
  p.setBrush(kInk);
  p.drawPolygon(QPolygonF({{4, 2.5}, {13.5, 8}, {4, 13.5}}));
}

void drawInStop(QPainter& p) {
  p.setPen(inkPen(1.0));
  p.setBrush(kInk);
  p.drawRoundedRect(QRectF(3, 3, 10, 10), 1.2, 1.2);
}

void drawInArrow(QPainter& p, bool left) {
  if (left) {
    p.translate(16, 0);
    p.scale(-1, 1);
  }
  p.setPen(inkPen(2.2));
  p.drawLine(QPointF(1.5, 8), QPointF(9, 8));
  arrowHead(p, QPointF(15, 8), QPointF(8, 8), 6.5, 5.0, kInk);
}

void drawInHiZ(QPainter& p) {
  p.setPen(inkPen(2.0));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({{3.5, 3}, {12.5, 3}, {3.5, 13}, {12.5, 13}}));
}

void drawInBusy(QPainter& p) {
  p.setPen(inkPen(1.3));
  p.drawLine(QPointF(3, 1.5), QPointF(13, 1.5));
  p.drawLine(QPointF(3, 14.5), QPointF(13, 14.5));
  p.setBrush(Qt::NoBrush);
  p.drawPolygon(QPolygonF({{4.2, 2}, {11.8, 2}, {8.7, 8}, {11.8, 14}, {4.2, 14}, {7.3, 8}}));
  p.setPen(Qt::NoPen);
  p.setBrush(kInk);
  p.drawPolygon(QPolygonF({{5.3, 13.4}, {10.7, 13.4}, {8, 10.2}}));
  p.drawPolygon(QPolygonF({{6.2, 4.2}, {9.8, 4.2}, {8, 6.8}}));
}

void drawInHome(QPainter& p) {
  p.setPen(inkPen(0.8));
  p.setBrush(kInk);
  p.drawPolygon(QPolygonF({{8, 1.5}, {15, 8}, {13, 8}, {13, 14.5}, {3, 14.5}, {3, 8}, {1, 8}}));
  p.setPen(Qt::NoPen);
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.drawRect(QRectF(6.8, 10, 2.4, 4.5));
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// Mark: a marker flag on its pole.
void drawInMark(QPainter& p) {
  p.setPen(inkPen(1.5));
  p.drawLine(QPointF(3.5, 1.5), QPointF(3.5, 14.5));
  p.setPen(inkPen(0.8));
  p.setBrush(kInk);
  p.drawPolygon(QPolygonF({{4, 2}, {13.5, 5}, {4, 8.5}}));
}

// ---------------------------------------------------------------------------
// The application icon (64x64 design grid): the square flange of a stepper
// motor seen from the front, with its shaft and a turning arrow, on the blue
// badge of the command icons.

void drawAppIcon(QPainter& p) {
  QPainterPath back;
  back.addRoundedRect(QRectF(3, 3, 58, 58), 12, 12);
  fillShape(p, back, Tint::Blue);

  const QColor metalLight(0xEE, 0xF0, 0xF4), metalDark(0x9C, 0xA4, 0xB0), metalEdge(0x2E, 0x36, 0x44);
  QPainterPath flange;
  flange.addRoundedRect(QRectF(15, 15, 34, 34), 5, 5);
  QLinearGradient g(QPointF(15, 15), QPointF(49, 49));
  g.setColorAt(0.0, metalLight);
  g.setColorAt(1.0, metalDark);
  p.setPen(QPen(metalEdge, 1.6));
  p.setBrush(g);
  p.drawPath(flange);

  p.setPen(Qt::NoPen);
  p.setBrush(metalEdge);
  for (const QPointF& c : {QPointF(20, 20), QPointF(44, 20), QPointF(20, 44), QPointF(44, 44)})
    p.drawEllipse(c, 2.3, 2.3);

  QRadialGradient boss(QPointF(29, 29), 12);
  boss.setColorAt(0.0, metalLight);
  boss.setColorAt(1.0, metalDark);
  p.setPen(QPen(metalEdge, 1.4));
  p.setBrush(boss);
  p.drawEllipse(QPointF(32, 32), 9.5, 9.5);
  p.setBrush(QColor(0x4A, 0x54, 0x64));
  p.drawEllipse(QPointF(32, 32), 3.8, 3.8);

  // The turning arrow: an arc over the top of the flange with its head on the right.
  const QColor arrow(0xFF, 0xA6, 0x1E);
  p.setPen(QPen(arrow, 4.2, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  const QRectF ring(8.5, 8.5, 47, 47);
  p.drawArc(ring, 150 * 16, -105 * 16);
  const double a = 45.0 * M_PI / 180.0;
  const QPointF tip(32 + 23.5 * std::cos(a) + 3.5, 32 - 23.5 * std::sin(a) + 3.5);
  p.setPen(Qt::NoPen);
  p.setBrush(arrow);
  p.drawPolygon(QPolygonF({tip + QPointF(3.2, 3.2), tip + QPointF(-7.5, 1.5), tip + QPointF(1.5, -7.5)}));
}

const int kAppIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// ---------------------------------------------------------------------------

QImage render(int size, int grid, const std::function<void(QPainter&)>& draw) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.scale(double(size) / grid, double(size) / grid);
  draw(p);
  p.end();
  QImage out = img.convertToFormat(QImage::Format_ARGB32);
  // Keep every opaque pixel off pure black (see the note at the top).
  for (int y = 0; y < out.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x)
      if (qAlpha(line[x]) != 0 && (line[x] & 0x00FFFFFFu) == 0) line[x] = qRgba(1, 1, 1, qAlpha(line[x]));
  }
  return out;
}

struct IconJob {
  const char* file;
  std::function<void(QPainter&)> draw;
};

struct PictureJob {
  const char* file;
  std::function<void(QPainter&)> draw;
};

std::vector<IconJob> iconJobs() {
  using P = QPainter&;
  constexpr Tint B = Tint::Blue, R = Tint::Red;
  return {
      {"ARWRT.ICO", [](P p) { drawBigArrow(p, B, false); }},
      {"ARWLT.ICO", [](P p) { drawBigArrow(p, B, true); }},
      {"arrright16.ico", [](P p) { drawRunArrow(p, R, false); }},
      {"arrleft16.ico", [](P p) { drawRunArrow(p, R, true); }},
      {"stopblue.ico", [](P p) { drawStop(p, B); }},
      {"stopred.ico", [](P p) { drawStop(p, R); }},
      {"stp-dirblue.ico", [](P p) { drawStepDir(p, B); }},
      {"stp-dirred.ico", [](P p) { drawStepDir(p, R); }},
      {"disconn-blu.ico", [](P p) { drawDisconnected(p, B); }},
      {"disconn-red.ico", [](P p) { drawDisconnected(p, R); }},
      {"gohome-blu.ico", [](P p) { drawHome(p, B); }},
      {"gohome-red.ico", [](P p) { drawHome(p, R); }},
      {"switch-blu.ico", [](P p) { drawSwitchOpen(p, B); }},
      {"switch-red.ico", [](P p) { drawSwitchOpen(p, R); }},
      {"closwitch-blu.ico", [](P p) { drawSwitchClosed(p, B); }},
      {"closwitch-red.ico", [](P p) { drawSwitchClosed(p, R); }},
      {"swminus-blu.ico", [](P p) { drawSwitchMinus(p, B); }},
      {"swminus-red.ico", [](P p) { drawSwitchMinus(p, R); }},
      {"swzero-blu.ico", [](P p) { drawSwitchZero(p, B); }},
      {"swzero-red.ico", [](P p) { drawSwitchZero(p, R); }},
      {"thwarn-blu.ico", [](P p) { drawThermalWarning(p, B); }},
      {"thwarn-red.ico", [](P p) { drawThermalWarning(p, R); }},
      {"valimdrop-blu.ico", [](P p) { drawVoltageDrop(p, B); }},
      {"valimdrop-red.ico", [](P p) { drawVoltageDrop(p, R); }},
      {"gatelow-blu.ico", [](P p) { drawGateLow(p, B); }},
      {"gatelow-red.ico", [](P p) { drawGateLow(p, R); }},
      {"ocd-blu.ico", [](P p) { drawOverCurrent(p, B); }},
      {"ocd-red.ico", [](P p) { drawOverCurrent(p, R); }},
      {"thermal-blu.ico", [](P p) { drawThermalShutdown(p, B); }},
      {"thermal-red.ico", [](P p) { drawThermalShutdown(p, R); }},
  };
}

std::vector<PictureJob> pictureJobs() {
  using P = QPainter&;
  return {
      {"input-x1-switch.png", [](P p) { drawInSwitch(p); }},
      {"input-x2-input.png", [](P p) { drawInInput(p); }},
      {"input-x3-input.png", [](P p) { drawInInput(p); }},
      {"input-x4-run.png", [](P p) { drawInRun(p); }},
      {"input-x5-stop.png", [](P p) { drawInStop(p); }},
      {"input-x6-runplus.png", [](P p) { drawInArrow(p, false); }},
      {"input-x7-runminus.png", [](P p) { drawInArrow(p, true); }},
      {"input-x8-hiz.png", [](P p) { drawInHiZ(p); }},
      {"input-x9-busy.png", [](P p) { drawInBusy(p); }},
      {"input-x10-home.png", [](P p) { drawInHome(p); }},
      {"input-x11-mark.png", [](P p) { drawInMark(p); }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const QString outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  if (!QDir().mkpath(outDir)) {
    std::fprintf(stderr, "draw-icons: cannot create %s\n", qPrintable(outDir));
    return 1;
  }
  const QDir dir(outDir);
  int failures = 0;

  for (const IconJob& job : iconJobs()) {
    const std::vector<QImage> images{render(32, 32, job.draw), render(16, 32, job.draw)};
    const QString path = dir.filePath(QString::fromLatin1(job.file));
    if (!writeFile(path, icoOf(images))) {
      std::fprintf(stderr, "draw-icons: cannot write %s\n", qPrintable(path));
      ++failures;
    }
  }
  for (const PictureJob& job : pictureJobs()) {
    const QString path = dir.filePath(QString::fromLatin1(job.file));
    if (!render(16, 16, job.draw).save(path, "PNG")) {
      std::fprintf(stderr, "draw-icons: cannot write %s\n", qPrintable(path));
      ++failures;
    }
  }
  // The application icon, one PNG file per size, in the "appicon" subfolder.
  const QString appIconDir = dir.filePath(QStringLiteral("appicon"));
  if (!QDir().mkpath(appIconDir)) {
    std::fprintf(stderr, "draw-icons: cannot create %s\n", qPrintable(appIconDir));
    return 1;
  }
  for (int size : kAppIconSizes) {
    const QString path = QDir(appIconDir).filePath(QStringLiteral("dravolin-panel-%1.png").arg(size));
    if (!render(size, 64, drawAppIcon).save(path, "PNG")) {
      std::fprintf(stderr, "draw-icons: cannot write %s\n", qPrintable(path));
      ++failures;
    }
  }
  if (failures == 0)
    std::printf("draw-icons: wrote %zu icons, %zu pictures and %zu application icon sizes to %s\n",
                iconJobs().size(), pictureJobs().size(), std::size(kAppIconSizes),
                qPrintable(QDir(outDir).absolutePath()));
  return failures == 0 ? 0 : 1;
}
