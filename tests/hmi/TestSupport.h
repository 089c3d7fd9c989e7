#pragma once
// Helpers shared by the display-control tests.

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

// Runs the Qt event loop for a while (deferred calls included).
inline void Pump(int times = 3) {
  for (int i = 0; i < times; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A fresh working directory for image lookups, restored afterwards.
class TempWorkingDir {
 public:
  TempWorkingDir() : old_(QDir::currentPath()) {
    EXPECT_TRUE(dir_.isValid());
    QDir::setCurrent(dir_.path());
  }
  ~TempWorkingDir() { QDir::setCurrent(old_); }
  QString Path() const { return dir_.path(); }

  // Writes a solid-colour icon file (relative to the working directory).
  static void WriteIcon(const QString& relative, QColor color, int size = 16) {
    const QFileInfo info(relative);
    QDir().mkpath(info.path());
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(color);
    ASSERT_TRUE(img.save(relative, "ICO")) << relative.toStdString();
  }

 private:
  QString old_;
  QTemporaryDir dir_;
};

#include "tags/PLCTagNumber.h"
#include "tests/support/QtWait.h"

// A numeric tag without a driver (it holds its value locally) that counts the writes it gets.
class CountingTag : public TPLCTagNumber {
 public:
  explicit CountingTag(TComponent* owner = nullptr) : TPLCTagNumber(owner) {}
  void SetValueRaw(double value) override {
    ++writes;
    lastWritten = value;
    TPLCTagNumber::SetValueRaw(value);
  }
  // A successful read from the device, as a driver would deliver it.
  void DeliverRead(double value) { TagCommandCallBack(TArrayOfDouble{value}, Now(), tcRead, ioOk, 0); }
  // A failed write, as a driver would report it.
  void DeliverWriteFault() { TagCommandCallBack(TArrayOfDouble{}, Now(), tcWrite, ioCommError, 0); }
  int writes = 0;
  double lastWritten = 0;
};
