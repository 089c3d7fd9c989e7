#include "app/ProgramFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include "dravolin/Version.h"

std::vector<std::string> PanelImageFolders(const std::string& programDir) {
  const QDir dir(QString::fromLocal8Bit(programDir));
  // The relative paths are computed by the build: from the installed program to the installed
  // pictures, and from the program in the build tree to the pictures copied there and to the
  // build tree's root, which its CMakeCache.txt tells from any other folder.
  const QString installed = QDir::cleanPath(dir.filePath(QStringLiteral(DRAVOLIN_INSTALLED_IMAGES)));
  const QString build = QDir::cleanPath(dir.filePath(QStringLiteral(DRAVOLIN_BUILD_IMAGES)));
  const bool inBuildTree =
      QFileInfo::exists(dir.filePath(QStringLiteral(DRAVOLIN_BUILD_ROOT "/CMakeCache.txt")));
  std::vector<std::string> folders;
  if (QFileInfo(installed).isDir()) folders.push_back(installed.toLocal8Bit().toStdString());
  if (inBuildTree && QFileInfo(build).isDir()) folders.push_back(build.toLocal8Bit().toStdString());
  if (folders.empty()) folders.push_back(installed.toLocal8Bit().toStdString());
  return folders;
}

std::string PanelUserGuide(const std::string& programDir, std::vector<std::string>* lookedIn) {
  const QDir dir(QString::fromLocal8Bit(programDir));
  const QString installed = QDir::cleanPath(dir.filePath(QStringLiteral(DRAVOLIN_INSTALLED_GUIDE)));
  const QString build = QDir::cleanPath(dir.filePath(QStringLiteral(DRAVOLIN_BUILD_GUIDE)));
  const bool inBuildTree =
      QFileInfo::exists(dir.filePath(QStringLiteral(DRAVOLIN_BUILD_ROOT "/CMakeCache.txt")));
  std::vector<QString> candidates{installed};
  if (inBuildTree) candidates.push_back(build);
  for (const QString& c : candidates) {
    if (lookedIn) lookedIn->push_back(c.toLocal8Bit().toStdString());
    if (QFileInfo(c).isFile()) return c.toLocal8Bit().toStdString();
  }
  return {};
}

QIcon PanelApplicationIcon() {
  QIcon icon;
  QDirIterator it(QStringLiteral(":/appicon"));
  while (it.hasNext()) icon.addFile(it.next());
  return icon;
}

const char* PanelApplicationId() { return DRAVOLIN_APP_ID; }
