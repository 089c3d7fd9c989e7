#pragma once
// The application object of the panel and its error reporting. Refused settings and misuse raise
// exceptions (core/Exceptions.h); wherever one escapes an operator's action it ends in the
// application's standard error box, and the program goes on.

#include <QApplication>

class QMessageBox;

#include <functional>
#include <string>

// Shows an error message the way the application does: by default a critical message box
// captioned with the application's name. Main thread only.
void ShowApplicationError(const std::string& message);

// The caption of the panel's message boxes: the error box, the save command's question and its
// confirmation.
inline constexpr const char* kMessageBoxCaption = "Dravolin M3";

// Runs a message box modally and returns its result, with its caption as the whole window title.
// Window systems get every title with the application's display name appended ("Dravolin M3 —
// Dravolin control panel") unless it already ends with it; while a box runs the display name is
// set aside.
int ExecMessageBox(QMessageBox& box);

// Replaces the presenter (tests record the messages instead of opening a modal box); an empty
// function restores the message box. Returns the previous presenter.
using TErrorPresenter = std::function<void(const std::string& message)>;
TErrorPresenter SetErrorPresenter(TErrorPresenter presenter);

// Routes the errors that the display controls catch in their own event handling (a send that
// fails on Enter, a click handler that raises) to ShowApplicationError.
void InstallApplicationErrorHandling();

// Runs fn; an exception it raises is reported as the display controls report theirs. Returns true
// when fn ended normally.
bool RunReportingErrors(const std::function<void()>& fn);

// The application object. Its notify() is the last line of defence: an exception that escapes an
// event handler is reported instead of ending the program.
class TPanelApplication : public QApplication {
 public:
  TPanelApplication(int& argc, char** argv);
  ~TPanelApplication() override;

  bool notify(QObject* receiver, QEvent* event) override;
};
