// The one set of camera adjustment values the editor works on, and the
// classes of items that the window and the file and camera actions treat
// specially.
#pragma once

#include <array>
#include <cstdint>

// Number of adjustment items; item i is grid row i + 1, file offset 4 * i and
// word i of the camera's value list.
constexpr int ItemCount = 481;

// Names are kept in two languages, 0 English and 1 Japanese.
constexpr int LanguageCount = 2;
constexpr int LanguageEnglish = 0;
constexpr int LanguageJapanese = 1;

// The camera fills this item itself; the editor shows it but never takes it
// from the grid.
constexpr int ReadOnlyItem = 439;

// The result flags of the factory adjustment steps.
constexpr int FirstResultFlagItem = 417;
constexpr int LastResultFlagItem = 432;

// Every item is a plain signed 32-bit number, read and written by index.
using AdjustmentRecord = std::array<std::int32_t, ItemCount>;

inline bool IsResultFlagItem(int item)
{
    return item >= FirstResultFlagItem && item <= LastResultFlagItem;
}
