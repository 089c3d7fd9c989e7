// Test entry for the panel window: a headless Qt application with the dispatcher bridge and the
// application's error reporting, as the program sets them up.
#include <QApplication>

#include <gtest/gtest.h>

#include "app/Application.h"
#include "hmi/QtDispatcher.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  TPanelApplication app(argc, argv);
  TQtDispatcher dispatcher;
  InstallApplicationErrorHandling();
  return RUN_ALL_TESTS();
}
