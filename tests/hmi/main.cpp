// Test entry for the display controls: a headless Qt application with the dispatcher bridge,
// so that deferred calls run in the Qt event loop as they do in the panel.
#include <QApplication>

#include <gtest/gtest.h>

#include "hmi/QtDispatcher.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  TQtDispatcher dispatcher;
  return RUN_ALL_TESTS();
}
