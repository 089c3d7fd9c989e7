// The panel's icon files: present under their exact names, readable by Qt as
// icons with real transparency, blue and red variants told apart by colour, the
// input-field pictures, the copies in the build tree, and the generator that
// draws them all.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

const QString kSourceDir = QStringLiteral(DRAVOLIN_IMAGES_SOURCE_DIR);
const QString kBuildDir = QStringLiteral(DRAVOLIN_IMAGES_BUILD_DIR);

// The icon files the window's zones name, exactly as the window stores them.
const std::vector<QString> kPanelIcons = {
    "ARWRT.ICO",         "ARWLT.ICO",       "arrright16.ico",    "arrleft16.ico",     "stopblue.ico",
    "stopred.ico",       "stp-dirblue.ico", "stp-dirred.ico",    "disconn-blu.ico",   "disconn-red.ico",
    "gohome-blu.ico",    "gohome-red.ico",  "switch-blu.ico",    "switch-red.ico",    "closwitch-blu.ico",
    "closwitch-red.ico", "swminus-blu.ico", "swminus-red.ico",   "swzero-blu.ico",    "swzero-red.ico",
    "thwarn-blu.ico",    "thwarn-red.ico",  "valimdrop-blu.ico", "valimdrop-red.ico", "gatelow-blu.ico",
    "gatelow-red.ico",   "ocd-blu.ico",     "ocd-red.ico",       "thermal-blu.ico",   "thermal-red.ico",
};

// Idle (blue) and active (red) picture of each icon.
const std::vector<std::pair<QString, QString>> kBlueRedPairs = {
    {"ARWRT.ICO", "arrright16.ico"},        {"ARWLT.ICO", "arrleft16.ico"},
    {"stopblue.ico", "stopred.ico"},        {"stp-dirblue.ico", "stp-dirred.ico"},
    {"disconn-blu.ico", "disconn-red.ico"}, {"gohome-blu.ico", "gohome-red.ico"},
    {"switch-blu.ico", "switch-red.ico"},   {"closwitch-blu.ico", "closwitch-red.ico"},
    {"swminus-blu.ico", "swminus-red.ico"}, {"swzero-blu.ico", "swzero-red.ico"},
    {"thwarn-blu.ico", "thwarn-red.ico"},   {"valimdrop-blu.ico", "valimdrop-red.ico"},
    {"gatelow-blu.ico", "gatelow-red.ico"}, {"ocd-blu.ico", "ocd-red.ico"},
    {"thermal-blu.ico", "thermal-red.ico"},
};

const std::vector<QString> kInputPictures = {
    "input-x1-switch.png", "input-x2-input.png",   "input-x3-input.png",    "input-x4-run.png",
    "input-x5-stop.png",   "input-x6-runplus.png", "input-x7-runminus.png", "input-x8-hiz.png",
    "input-x9-busy.png",   "input-x10-home.png",   "input-x11-mark.png",
};

// The application icon, one file per size.
const std::vector<int> kAppIconSizes = {16, 24, 32, 48, 64, 128, 256};

QString appIconFile(int size) { return QStringLiteral("appicon/dravolin-panel-%1.png").arg(size); }

std::vector<QString> allFiles() {
  std::vector<QString> all = kPanelIcons;
  all.insert(all.end(), kInputPictures.begin(), kInputPictures.end());
  return all;
}

std::string str(const QString& s) { return s.toStdString(); }

struct PixelCensus {
  int transparent = 0;
  int opaque = 0;
  int opaqueBlack = 0;
  double red = 0, blue = 0;  // channel sums over opaque pixels
};

PixelCensus census(const QImage& src) {
  const QImage img = src.convertToFormat(QImage::Format_ARGB32);
  PixelCensus c;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QRgb p = img.pixel(x, y);
      if (qAlpha(p) == 0) ++c.transparent;
      if (qAlpha(p) == 255) {
        ++c.opaque;
        c.red += qRed(p);
        c.blue += qBlue(p);
        if ((p & 0x00FFFFFFu) == 0) ++c.opaqueBlack;
      }
    }
  return c;
}

QImage readIcon(const QString& path, QString* format = nullptr, int* count = nullptr) {
  QImageReader reader(path);
  reader.setDecideFormatFromContent(true);
  if (format) *format = QString::fromLatin1(reader.format());
  if (count) *count = reader.imageCount();
  return reader.read();
}

QByteArray contentsOf(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(PanelIcons, EachFileExistsUnderItsExactNameAndLoadsAsIconWithTransparency) {
  // Listing the folder checks the name's case too, whatever the file system.
  const QStringList present = QDir(kSourceDir).entryList(QDir::Files);
  for (const QString& name : kPanelIcons) {
    SCOPED_TRACE(str(name));
    ASSERT_TRUE(present.contains(name, Qt::CaseSensitive));

    QString format;
    int count = 0;
    const QImage img = readIcon(QDir(kSourceDir).filePath(name), &format, &count);
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(format, "ico");
    EXPECT_GE(count, 1);
    // A plain load takes the first image: the 32x32 one the icons are shown at.
    EXPECT_EQ(img.size(), QSize(32, 32));
    ASSERT_TRUE(img.hasAlphaChannel());

    const PixelCensus c = census(img);
    EXPECT_GT(c.transparent, 32) << "background must be see-through";
    EXPECT_GT(c.opaque, 32 * 32 / 5) << "picture must be clearly visible";
    // The icon controls may key out black as their transparent colour.
    EXPECT_EQ(c.opaqueBlack, 0);

    // Any smaller image in the file must load too.
    QImageReader reader(QDir(kSourceDir).filePath(name));
    for (int i = 1; i < reader.imageCount(); ++i) {
      ASSERT_TRUE(reader.jumpToImage(i));
      const QImage small = reader.read();
      ASSERT_FALSE(small.isNull()) << "image " << i;
      EXPECT_GE(small.width(), 16);
      EXPECT_GE(small.height(), 16);
    }
  }
}

TEST(PanelIcons, BlueAndRedVariantsDifferAndShowTheirColour) {
  for (const auto& [blueName, redName] : kBlueRedPairs) {
    SCOPED_TRACE(str(blueName) + " / " + str(redName));
    const QImage blue = readIcon(QDir(kSourceDir).filePath(blueName)).convertToFormat(QImage::Format_ARGB32);
    const QImage red = readIcon(QDir(kSourceDir).filePath(redName)).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(blue.isNull());
    ASSERT_FALSE(red.isNull());
    EXPECT_NE(blue, red);

    const PixelCensus b = census(blue);
    const PixelCensus r = census(red);
    EXPECT_GT(b.blue, 1.3 * b.red) << "idle picture is not blue";
    EXPECT_GT(r.red, 1.3 * r.blue) << "active picture is not red";
  }
}

TEST(InputFieldPictures, EachIsA16x16PictureWithTransparentBackground) {
  for (const QString& name : kInputPictures) {
    SCOPED_TRACE(str(name));
    const QImage img(QDir(kSourceDir).filePath(name));
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.size(), QSize(16, 16));
    const PixelCensus c = census(img);
    EXPECT_GT(c.transparent, 16);
    EXPECT_GT(c.opaque, 16);
    EXPECT_EQ(c.opaqueBlack, 0);
  }
}

// The desktop shows the icon at every size it has; each is square, with transparent corners
// around the rounded badge and an opaque middle.
TEST(ApplicationIcon, EachSizeIsASquarePictureOnATransparentBackground) {
  for (int size : kAppIconSizes) {
    SCOPED_TRACE(size);
    const QImage img =
        QImage(QDir(kSourceDir).filePath(appIconFile(size))).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.size(), QSize(size, size));
    EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(img.pixel(size - 1, size - 1)), 0);
    EXPECT_EQ(qAlpha(img.pixel(size / 2, size / 2)), 255);
    EXPECT_EQ(census(img).opaqueBlack, 0);
  }
}

// A program started in the build directory finds the files in its "images" folder.
TEST(ImageFiles, BuildTreeHoldsExactCopies) {
  for (const QString& name : allFiles()) {
    SCOPED_TRACE(str(name));
    const QByteArray source = contentsOf(QDir(kSourceDir).filePath(name));
    ASSERT_FALSE(source.isEmpty());
    EXPECT_TRUE(contentsOf(QDir(kBuildDir).filePath(name)) == source) << "missing or stale copy";
  }
}

// The generator draws every file, and the committed files are what it draws
// now (a changed drawing that was not redrawn into the source folder fails
// here). Pixels are compared with a small tolerance, since anti-aliasing may
// vary slightly between processors.
TEST(ImageFiles, GeneratorRedrawsTheCommittedFiles) {
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  QProcess gen;
  gen.start(QStringLiteral(DRAVOLIN_DRAW_ICONS), {out.path()});
  ASSERT_TRUE(gen.waitForStarted(10000)) << str(gen.errorString());
  if (!gen.waitForFinished(60000)) {
    gen.kill();
    gen.waitForFinished(5000);
    FAIL() << "draw-icons did not finish";
  }
  ASSERT_EQ(gen.exitStatus(), QProcess::NormalExit);
  ASSERT_EQ(gen.exitCode(), 0) << gen.readAllStandardError().toStdString();

  std::vector<QString> drawnFiles = allFiles();
  for (int size : kAppIconSizes) drawnFiles.push_back(appIconFile(size));
  for (const QString& name : drawnFiles) {
    SCOPED_TRACE(str(name));
    const QImage drawn = readIcon(QDir(out.path()).filePath(name)).convertToFormat(QImage::Format_ARGB32);
    const QImage committed = readIcon(QDir(kSourceDir).filePath(name)).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(drawn.isNull());
    ASSERT_EQ(drawn.size(), committed.size());
    int differing = 0;
    for (int y = 0; y < drawn.height(); ++y)
      for (int x = 0; x < drawn.width(); ++x) {
        const QRgb a = drawn.pixel(x, y), b = committed.pixel(x, y);
        if (std::abs(qRed(a) - qRed(b)) > 24 || std::abs(qGreen(a) - qGreen(b)) > 24 ||
            std::abs(qBlue(a) - qBlue(b)) > 24 || std::abs(qAlpha(a) - qAlpha(b)) > 24)
          ++differing;
      }
    EXPECT_LE(differing, drawn.width() * drawn.height() / 50) << "redraw with the 'icons' target";
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // image format plugins are found through the application
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
