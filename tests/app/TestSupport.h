#pragma once
// Helpers shared by the window tests.

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QTableWidget>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Application.h"
#include "app/Form1.h"
#include "tests/support/QtWait.h"

inline std::string Str(const QString& s) { return s.toStdString(); }

// The text of a table cell; empty when the cell has no item.
inline std::string Cell(QTableWidget* t, int row, int column) {
  return t->item(row, column) ? t->item(row, column)->text().toStdString() : std::string();
}

// Makes the window the active one, as the operator's first click on it does.
inline void ActivateWindow(QWidget* window) {
  window->activateWindow();
  QApplication::setActiveWindow(window);
}

// Collects the messages that would go to the application's error box.
class ErrorRecorder {
 public:
  ErrorRecorder() {
    previous_ = SetErrorPresenter([this](const std::string& m) { messages.push_back(m); });
  }
  ~ErrorRecorder() { SetErrorPresenter(previous_); }
  std::vector<std::string> messages;

 private:
  TErrorPresenter previous_;
};

// The icon files are looked up in the working directory and its "images" folder: the tests run
// in the build tree, where the build copies them.
inline void UseImageFolder() { QDir::setCurrent(QStringLiteral(DRAVOLIN_BUILD_DIR)); }

// A window as the program makes it, shown.
inline std::unique_ptr<TForm1> MakeForm(std::vector<std::string> parameters = {},
                                        std::vector<std::string> extraPorts = {}, bool show = true) {
  UseImageFolder();
  TForm1Options o;
  o.Parameters = std::move(parameters);
  o.ExtraPorts = std::move(extraPorts);
  auto form = std::make_unique<TForm1>(o);
  if (show) {
    form->show();
    QCoreApplication::processEvents();
  }
  return form;
}
