#pragma once

#include "app/app_seams.h"

namespace vantori {

// The controller's seams on this desktop: AppSeams::defaults() with the real dialogs (a folder
// chooser; a chooser of a database file or an iPhone backup folder, both QFileDialog) and the
// desktop's URL opener (QDesktopServices). Each dialog needs a QApplication and shows nothing
// without one; the opener drops links without the GUI platform. Main thread.
AppSeams desktopSeams();

}  // namespace vantori
