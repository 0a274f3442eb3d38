#pragma once

// A thin layer over Qt Widgets with the few pieces the panel is built from, one job a header:
// painting (colours, shapes, surfaces, off-screen rendering), layout (stacks, padding, frames, a
// bar-less scroll area), texts in three designs and a borderless field, vector icons and images,
// and styled buttons, toggles and the default button. Sizes are in device-independent pixels
// (the panel's points). Main thread only, like every widget.

#include "ui/toolkit_buttons.h"
#include "ui/toolkit_icons.h"
#include "ui/toolkit_layout.h"
#include "ui/toolkit_paint.h"
#include "ui/toolkit_text.h"
