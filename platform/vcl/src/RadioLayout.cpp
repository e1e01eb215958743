// Where a radio group places its buttons, for both back ends.
#include "RadioLayout.h"

namespace vcl {

std::vector<TRect> RadioButtonRects(int count, int columns, int groupWidth, int groupHeight, int textHeight)
{
    std::vector<TRect> rects;
    if (count <= 0) return rects;
    if (columns < 1) columns = 1;
    // Buttons fill the space under the caption in columns, top to bottom.
    const int perColumn = (count + columns - 1) / columns;
    const int buttonWidth = (groupWidth - 10) / columns;
    const int space = groupHeight - textHeight - 5;
    const int buttonHeight = space > 0 ? space / perColumn : textHeight;
    const int topMargin = textHeight + 1 + (space > 0 ? (space % perColumn) / 2 : 0);
    rects.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int left = (i / perColumn) * buttonWidth + 8;
        const int top = (i % perColumn) * buttonHeight + topMargin;
        rects.push_back(TRect{left, top, left + buttonWidth, top + buttonHeight});
    }
    return rects;
}

}  // namespace vcl
