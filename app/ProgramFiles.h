#pragma once
// Where the panel finds its own files: the folder of its pictures, found from the program's
// location (the installed data folder, or the build tree's "images" folder for a program started
// from the build), and the application icon compiled into the program.

#include <QIcon>

#include <string>
#include <vector>

// The panel's picture folders for a program in `programDir`: the installed data folder and the
// build tree's folder, those that exist, in that order; the installed one when neither exists
// (so that a message can say where the pictures were expected). The build tree is recognised
// by its CMakeCache.txt.
std::vector<std::string> PanelImageFolders(const std::string& programDir);

// The user guide for a program in `programDir`: the installed one, or in the build tree the
// source tree's. Empty when neither exists; `lookedIn` gets the places tried.
std::string PanelUserGuide(const std::string& programDir, std::vector<std::string>* lookedIn = nullptr);

// The application icon in every size drawn (window icon; the desktop takes the same pictures from
// the icon theme).
QIcon PanelApplicationIcon();

// The desktop entry's name without ".desktop", which is also the application icon's name.
const char* PanelApplicationId();
