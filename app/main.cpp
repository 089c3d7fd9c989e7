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
#include "hmi/QtDispatcher.h"
#include "hmi/Zones.h"

namespace {

struct TProgramOptions {
  std::vector<std::string> ports;
  std::string open;
  std::string screenshot;
  int screenshotDelayMs = 3000;
  bool reportShown = false;
  bool help = false;
};

const char* const kUsage =
    "Usage: dravolin-panel [--port PATH]... [--open PATH] [/OCD]\n"
    "\n"
    "The operator panel of the Dravolin M3 stepper-motor controller.\n"
    "\n"
    "  /OCD                  show the over-current flag (Y15) and its captions\n"
    "  --port PATH           offer PATH in the port list besides the system's serial devices\n"
    "                        (for example a simulator's pseudo-terminal); may be repeated\n"
    "  --open PATH           offer PATH and pick it as soon as the window is shown\n"
    "  --screenshot FILE     save a picture of the window (PNG) and end\n"
    "  --screenshot-delay MS wait MS milliseconds after showing before the picture (default 3000)\n"
    "  --report-shown        print \"shown <ms>\" once the window is on screen\n"
    "  -h, --help            this text\n";

bool ParseOptions(const QStringList& args, TProgramOptions& o, std::string& error) {
  for (int i = 1; i < args.size(); ++i) {
    const std::string a = args[i].toStdString();
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = a + " expects a value";
        return false;
      }
      out = args[++i].toStdString();
      return true;
    };
    std::string v;
    if (a == "--port") {
      if (!value(v)) return false;
      o.ports.push_back(v);
    } else if (a == "--open") {
      if (!value(o.open)) return false;
      o.ports.push_back(o.open);
    } else if (a == "--screenshot") {
      if (!value(o.screenshot)) return false;
    } else if (a == "--screenshot-delay") {
      if (!value(v)) return false;
      char* end = nullptr;
      const long ms = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || ms < 0 || ms > 600000) {
        error = "--screenshot-delay expects 0 to 600000 ms, got '" + v + "'";
        return false;
      }
      o.screenshotDelayMs = static_cast<int>(ms);
    } else if (a == "--report-shown") {
      o.reportShown = true;
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a.rfind("--", 0) == 0) {
      error = "unknown option " + a;
      return false;
    }
    // Anything else is a parameter for the window ("/OCD").
  }
  return true;
}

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

  TPanelApplication app(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Dravolin control panel"));
  TQtDispatcher dispatcher;
  InstallApplicationErrorHandling();

  TProgramOptions options;
  std::string error;
  const QStringList args = QCoreApplication::arguments();
  if (!ParseOptions(args, options, error)) {
    std::fprintf(stderr, "dravolin-panel: %s\n\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  FindImageFolder();

  TForm1Options formOptions;
  for (int i = 1; i < args.size(); ++i) formOptions.Parameters.push_back(args[i].toStdString());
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
