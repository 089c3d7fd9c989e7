// Test entry for the panel window: a headless Qt application with the dispatcher bridge and the
// application's error reporting, as the program sets them up.
#include <QApplication>

#include <gtest/gtest.h>

#include "app/Application.h"
#include "app/PortList.h"
#include "hmi/QtDispatcher.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  TPanelApplication app(argc, argv);
  TQtDispatcher dispatcher;
  InstallApplicationErrorHandling();
  // The port lists of the windows under test offer only what a test gives them, never the
  // machine's own serial devices.
  SetDefaultPortInfoSource(std::make_shared<TFixedPortInfoSource>());
  return RUN_ALL_TESTS();
}
