// Where a radio group places its buttons: toolkit-free, shared by both back
// ends, which measure the group and its font and move the buttons.
#pragma once

#include <vector>

#include "vcl/Types.h"

namespace vcl {

// The rectangles of count buttons in a group of the given size whose caption
// is textHeight high: columns (at least one) filled top to bottom, the rows
// sharing the space under the caption, the spare pixels split above and
// below. Empty for no buttons.
std::vector<TRect> RadioButtonRects(int count, int columns, int groupWidth, int groupHeight, int textHeight);

}  // namespace vcl
