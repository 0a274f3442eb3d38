#pragma once

#include <QApplication>

namespace vantori::testing {

// The process's QApplication on the offscreen platform, created on first use.
QApplication& qtApp();

}  // namespace vantori::testing
