/*
 * Turns exceptions that escape an operator's action into a message. RunReportingErrors and
 * TPanelApplication::notify catch them, and ReportCurrentException passes them to the application
 * exception handler. Once InstallApplicationErrorHandling has run, that handler is
 * ShowApplicationError, which uses the presenter if one is set and a modal box otherwise.
 */
#include "app/Application.h"

#include <QMessageBox>
#include <QWidget>

#include <exception>
#include <stdexcept>
#include <utility>

#include "hmi/HMIControl.h"

namespace {

TErrorPresenter& Presenter() {
  static TErrorPresenter presenter;
  return presenter;
}

void ReportCurrentException() {
  try {
    // Rethrows the exception being handled to recover its type; called outside a catch block, this
    // would end the program.
    throw;
  } catch (const std::exception& e) {
    HandleApplicationException(e);
  } catch (...) {
    HandleApplicationException(std::runtime_error("Unknown error"));
  }
}

}  // namespace

TErrorPresenter SetErrorPresenter(TErrorPresenter presenter) {
  return std::exchange(Presenter(), std::move(presenter));
}

void ShowApplicationError(const std::string& message) {
  if (Presenter()) {
    Presenter()(message);
    return;
  }
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kMessageBoxCaption),
                  QString::fromStdString(message), QMessageBox::Ok, QApplication::activeWindow());
  ExecMessageBox(box);
}

int ExecMessageBox(QMessageBox& box) {
  // Boxes can nest (an error while a question is open): the outermost one restores the name.
  static int open = 0;
  static QString displayName;
  // With a second box inside the first, open goes 0, 1, 2, 1, 0: the name is saved at the first
  // step and restored at the last.
  if (open++ == 0) {
    displayName = QGuiApplication::applicationDisplayName();
    // An empty name is one every title ends with: nothing is appended.
    QGuiApplication::setApplicationDisplayName(QString());
  }
  struct Restore {
    ~Restore() {
      if (--open == 0) QGuiApplication::setApplicationDisplayName(displayName);
    }
  } restore;
  return box.exec();
}

void InstallApplicationErrorHandling() {
  SetApplicationExceptionHandler([](const std::exception& e) { ShowApplicationError(e.what()); });
}

bool RunReportingErrors(const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    ReportCurrentException();
    return false;
  }
}

TPanelApplication::TPanelApplication(int& argc, char** argv) : QApplication(argc, argv) {}

TPanelApplication::~TPanelApplication() = default;

bool TPanelApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ReportCurrentException();
    return false;
  }
}
