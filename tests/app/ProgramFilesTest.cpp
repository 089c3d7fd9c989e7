// The panel's own files: its picture folder found from where the program lies, and the
// application icon compiled into it.
#include <QIcon>
#include <QSize>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/ProgramFiles.h"

namespace fs = std::filesystem;

namespace {

// Program folders in the layouts the panel meets: installed under a prefix, in a build tree, and
// copied somewhere else.
TEST(ProgramFiles, PictureFolderFollowsTheProgramsLocation) {
  char pattern[] = "/tmp/dravolin-layout.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = fs::canonical(pattern);
  const fs::path prefix = root / "prefix", build = root / "build", copy = root / "copy", bare = root / "bare";
  for (const fs::path& p : {prefix / "bin", prefix / "share/dravolin-panel/images", build / "app",
                            build / "images", copy / "app", copy / "images", bare / "bin"})
    fs::create_directories(p);
  std::ofstream(build / "CMakeCache.txt") << "# a build tree\n";

  struct Case {
    fs::path programDir;
    std::vector<std::string> folders;
  };
  const Case cases[] = {
      {prefix / "bin", {(prefix / "share/dravolin-panel/images").string()}},
      {build / "app", {(build / "images").string()}},
      // An "images" folder beside a folder that is no build tree is not taken for the pictures.
      {copy / "app", {(copy / "share/dravolin-panel/images").string()}},
      {bare / "bin", {(bare / "share/dravolin-panel/images").string()}},
  };
  for (const Case& c : cases) EXPECT_EQ(PanelImageFolders(c.programDir.string()), c.folders) << c.programDir;
  fs::remove_all(root);
}

// The user guide is found as the pictures are: installed beside them, or from the build tree the
// source tree's; elsewhere it is not found, and the places looked in are told.
TEST(ProgramFiles, UserGuideFollowsTheProgramsLocation) {
  char pattern[] = "/tmp/dravolin-guide.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = fs::canonical(pattern);
  const fs::path prefix = root / "prefix", bare = root / "bare";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share/dravolin-panel/doc");
  fs::create_directories(bare / "bin");
  std::ofstream(prefix / "share/dravolin-panel/doc/user-guide.md") << "# guide\n";

  std::vector<std::string> lookedIn;
  EXPECT_EQ(PanelUserGuide((prefix / "bin").string(), &lookedIn),
            (prefix / "share/dravolin-panel/doc/user-guide.md").string());
  lookedIn.clear();
  EXPECT_EQ(PanelUserGuide((bare / "bin").string(), &lookedIn), "");
  EXPECT_EQ(lookedIn, std::vector<std::string>{(bare / "share/dravolin-panel/doc/user-guide.md").string()});
  // The program in this build tree finds the source tree's guide.
  const std::string built = PanelUserGuide(DRAVOLIN_BUILD_DIR "/app");
  const std::string tail = "/docs/user-guide.md";
  EXPECT_TRUE(built.size() > tail.size() && built.substr(built.size() - tail.size()) == tail) << built;
  fs::remove_all(root);
}

TEST(ProgramFiles, ApplicationIconHasEverySizeDrawn) {
  const QIcon icon = PanelApplicationIcon();
  ASSERT_FALSE(icon.isNull());
  const QList<QSize> sizes = icon.availableSizes();
  for (int s : {16, 24, 32, 48, 64, 128, 256}) EXPECT_TRUE(sizes.contains(QSize(s, s))) << s;
}

}  // namespace
