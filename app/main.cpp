// The Dravolin M3 control panel: the program entry.
//
//   dravolin-panel [OPTION]... [/OCD]      (dravolin-panel --help lists the options)
//
// The command line is read before the application object exists, so that --help, --version and
// usage errors need no display. The program never changes its working directory: relative paths
// on its command line mean what they mean in the shell, and the window's pictures are found in the
// working directory first and then in the program's own data folder.

#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/Application.h"
#include "app/Form1.h"
#include "app/LogCategories.h"
#include "app/ProgramFiles.h"
#include "app/ProgramOptions.h"
#include "core/Log.h"
#include "device/CommandLine.h"
#include "hmi/QtDispatcher.h"
#include "hmi/Zones.h"
#include "tags/PLCBlock.h"

namespace {

bool Empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr || *v == '\0';
}

// Without a platform chosen, Qt picks X11 or Wayland and aborts when neither is reachable; say so
// plainly instead.
bool NoDisplay() { return Empty("QT_QPA_PLATFORM") && Empty("DISPLAY") && Empty("WAYLAND_DISPLAY"); }

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Every register block of the window has been read from the port at least once.
bool AllBlocksRead(const TForm1& form) {
  for (const TPLCBlock* b :
       {form.RegisterMap().pbOuts, form.RegisterMap().pbIns, form.RegisterMap().plcPosRegs,
        form.RegisterMap().plcSpeeds, form.RegisterMap().plcCurrents, form.RegisterMap().plcStepMode})
    if (b->CommReadsOK() == 0) return false;
  return true;
}

// --screenshot: the window as a PNG file after the delay, or, with --open, once every block has
// been read (at the latest at the delay); then the program ends. `result` gets 1 when the
// picture could not be written or a block was not read in time.
void ScheduleScreenshot(std::unique_ptr<TForm1>& form, const TProgramOptions& options, int& result) {
  const QString file = QString::fromLocal8Bit(options.screenshot.c_str());
  const bool waitForReads = !options.open.empty();
  auto* deadline = new QTimer(form.get());
  auto* poll = new QTimer(form.get());
  deadline->setSingleShot(true);
  auto take = [&form, &result, &options, file, waitForReads, deadline, poll] {
    deadline->stop();
    poll->stop();
    // Values delivered by now are drawn before the picture: the controls' queued refreshes
    // run, then the freshness view takes the fields' state as it is now.
    QCoreApplication::processEvents();
    form->RefreshFreshness();
    QCoreApplication::processEvents();
    if (waitForReads && !AllBlocksRead(*form)) {
      std::fprintf(stderr, "dravolin-panel: %s: not every register block was read within %d ms\n",
                   options.open.c_str(), options.screenshotDelayMs);
      result = 1;
    }
    if (!form->grab().save(file, "PNG")) {
      std::fprintf(stderr, "dravolin-panel: cannot write %s\n", file.toLocal8Bit().constData());
      result = 1;
    }
    QCoreApplication::quit();
  };
  QObject::connect(deadline, &QTimer::timeout, form.get(), take);
  deadline->start(options.screenshotDelayMs);
  if (waitForReads) {
    // With a port, the picture shows the controller's values: it is taken once every block has
    // been read, or at the deadline.
    QObject::connect(poll, &QTimer::timeout, form.get(), [&form, take] {
      if (AllBlocksRead(*form)) take();
    });
    poll->start(20);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QElapsedTimer sinceStart;
  sinceStart.start();

  TProgramOptions options;
  std::string error;
  const std::vector<std::string> args(argv, argv + argc);
  // The environment's log categories first: --log overrides them.
  if (!SetLogCategoriesFromEnvironment(error)) {
    std::fputs(dravolin::cmdline::UsageError("dravolin-panel", error).c_str(), stderr);
    return 2;
  }
  switch (ParseProgramOptions(args, options, error)) {
    case TParseOutcome::Help: std::fputs(ProgramUsage().c_str(), stdout); return 0;
    case TParseOutcome::Version: std::printf("%s\n", ProgramVersion().c_str()); return 0;
    case TParseOutcome::UsageError:
      std::fputs(dravolin::cmdline::UsageError("dravolin-panel", error).c_str(), stderr);
      return 2;
    case TParseOutcome::Run: break;
  }
  if (NoDisplay()) {
    std::fprintf(
        stderr,
        "dravolin-panel: no display: DISPLAY and WAYLAND_DISPLAY are not set (QT_QPA_PLATFORM=offscreen "
        "draws the window without one)\n");
    return 1;
  }

  for (std::string& p : options.ports) p = PortFromCommandLine(p);
  options.open = PortFromCommandLine(options.open);

  // The command line is the program's alone: Qt sees only the program name.
  int qtArgc = 1;
  TPanelApplication app(qtArgc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Dravolin control panel"));
  QApplication::setWindowIcon(PanelApplicationIcon());
  QGuiApplication::setDesktopFileName(QString::fromLatin1(PanelApplicationId()));
  TQtDispatcher dispatcher;
  InstallApplicationErrorHandling();
  RouteEngineLogToQt();
  SetImageFolders(PanelImageFolders(QCoreApplication::applicationDirPath().toLocal8Bit().toStdString()));

  TForm1Options formOptions;
  formOptions.Parameters = options.parameters;
  formOptions.ExtraPorts = options.ports;
  formOptions.LineTimeoutMs = options.lineTimeoutMs;
  formOptions.Line = options.line;
  formOptions.UserGuide = PanelUserGuide(QCoreApplication::applicationDirPath().toLocal8Bit().toStdString(),
                                         &formOptions.UserGuideLookedIn);

  // Without a window there is nothing to hold an error box: a window that cannot be loaded is
  // reported on standard error, and the program ends.
  std::unique_ptr<TForm1> form;
  try {
    form = std::make_unique<TForm1>(formOptions);
  } catch (const EImageNotFound& e) {
    std::fprintf(stderr, "dravolin-panel: %s The picture \"%s\" is in none of: %s\n", e.what(),
                 e.FileName().c_str(), Joined(e.LookedIn()).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dravolin-panel: the window cannot be loaded: %s\n", e.what());
    return 1;
  }
  form->show();

  if (options.reportShown) {
    QTimer::singleShot(0, form.get(), [&sinceStart] {
      std::printf("shown %lld\n", static_cast<long long>(sinceStart.elapsed()));
      std::fflush(stdout);
    });
  }
  if (!options.open.empty()) {
    const std::string port = options.open;
    QTimer::singleShot(0, form.get(), [&form, port] {
      // A port that does not open leaves the window running with the port closed; the status
      // line says why, and so does standard error for whoever started the program.
      std::string reason;
      if (!form->OpenPortFromCommandLine(port, reason)) {
        std::fprintf(stderr, "dravolin-panel: --open %s: %s\n", port.c_str(), reason.c_str());
        std::fflush(stderr);
      }
    });
  }

  int result = 0;
  if (!options.screenshot.empty()) ScheduleScreenshot(form, options, result);

  const int loop = QApplication::exec();
  form.reset();
  return result != 0 ? result : loop;
}
