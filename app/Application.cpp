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
  QString title = QApplication::applicationDisplayName();
  if (title.isEmpty()) title = QStringLiteral("Dravolin control panel");
  QMessageBox::critical(QApplication::activeWindow(), title, QString::fromStdString(message), QMessageBox::Ok);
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
