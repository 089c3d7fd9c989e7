// The Dravolin M3 control panel: the program entry.
//
//   dravolin-panel [--port PATH]... [--open PATH] [/OCD]
//
// The window itself looks only at the switch "/OCD". The options below are the program's own:
//   --port PATH          offer PATH in the port list besides the system's serial devices
//                        (for example the simulator's pseudo-terminal); may be repeated
//   --open PATH          offer PATH and pick it as soon as the window is shown
//   --screenshot FILE    save a picture of the window to FILE (PNG) and end; the picture is
//                        taken --screenshot-delay milliseconds (default 3000) after showing
//   --report-shown       print "shown <ms>" on standard output once the window is on screen
//                        (milliseconds since the program entry; for start-up measurements)

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/Application.h"
#include "app/Form1.h"
#include "app/ProgramOptions.h"
#include "hmi/QtDispatcher.h"
#include "hmi/Zones.h"

namespace {

// The icon files are looked up in the working directory and its "images" folder. A program
// started from elsewhere (a desktop launcher, another folder) moves to the folder that holds
// them beside the program: the build tree or the installation.
void FindImageFolder() {
  if (!FindImageFile("ARWRT.ICO").empty()) return;
  const QString exeDir = QCoreApplication::applicationDirPath();
  for (const QString& candidate : {exeDir, exeDir + QStringLiteral("/.."),
                                   exeDir + QStringLiteral("/../share/dravolin-panel")}) {
    if (QFileInfo::exists(candidate + QStringLiteral("/images/ARWRT.ICO")) ||
        QFileInfo::exists(candidate + QStringLiteral("/ARWRT.ICO"))) {
      QDir::setCurrent(candidate);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  QElapsedTimer sinceStart;
  sinceStart.start();

  // Help needs no display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(ProgramUsage(), stdout);
      return 0;
    }
  }

  TPanelApplication app(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Dravolin control panel"));
  TQtDispatcher dispatcher;
  InstallApplicationErrorHandling();

  TProgramOptions options;
  std::string error;
  const QStringList qargs = QCoreApplication::arguments();
  std::vector<std::string> args;
  for (const QString& a : qargs) args.push_back(a.toStdString());
  if (!ParseProgramOptions(args, options, error)) {
    std::fprintf(stderr, "dravolin-panel: %s\n\n%s", error.c_str(), ProgramUsage());
    return 2;
  }
  FindImageFolder();

  TForm1Options formOptions;
  formOptions.Parameters.assign(args.begin() + 1, args.end());
  formOptions.ExtraPorts = options.ports;

  std::unique_ptr<TForm1> form;
  try {
    form = std::make_unique<TForm1>(formOptions);
  } catch (const std::exception& e) {
    // The window cannot be loaded (an icon file is missing, ...): say why and end.
    std::fprintf(stderr, "dravolin-panel: %s\n", e.what());
    ShowApplicationError(e.what());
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
    QTimer::singleShot(0, form.get(), [&form, port] { form->SelectPort(port); });
  }
  int result = 0;
  if (!options.screenshot.empty()) {
    const QString file = QString::fromStdString(options.screenshot);
    QTimer::singleShot(options.screenshotDelayMs, form.get(), [&form, &result, file] {
      if (!form->grab().save(file, "PNG")) {
        std::fprintf(stderr, "dravolin-panel: cannot write %s\n", file.toLocal8Bit().constData());
        result = 1;
      }
      QCoreApplication::quit();
    });
  }

  const int loop = QApplication::exec();
  form.reset();
  return result != 0 ? result : loop;
}
