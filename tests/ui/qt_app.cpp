/*
 * Creates a single QApplication for the test process and leaves it alive until the process ends.
 */
#include "tests/ui/qt_app.h"

#include <cstdlib>

namespace vantori::testing {

QApplication& qtApp() {
  // Static because QApplication keeps referring to argc and argv after its constructor returns.
  static int argc = 1;
  static char name[] = "vantori_ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // Qt picks its platform during construction, so this must come first.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

}  // namespace vantori::testing
