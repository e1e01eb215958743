// The item catalogue against the factory's table of names, row by row. The
// table below is kept as the factory lists it (one line per family, first
// name and count) and expanded here, independently of how the catalogue
// itself is written down, so that any wrong byte shows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model/ItemCatalogue.h"

namespace {

// Checks the item names and the item predicates against a compact table. Each row gives the first
// name of a run of items; ExpectedNames lays the rows end to end, NameInRow numbers the names
// within a run, and the first test compares the result with ItemNames for each language. The later
// tests read ItemNames and the predicates directly, without the expanded table. The rows have to
// stay in item order without gaps, because a name's place in the expanded list is its item number.
struct CatalogueRow {
    int First;
    // Positions run from 1 to Count, so a row covers First to First + Count - 1: the row {158,
    // 256, ...} covers 158 to 413, and the next one starts at 414.
    int Count;
    const char* English;  // the name of the first item of the row
    const char* Japanese;  // likewise
    bool Each;  // every item of the row has the same name
};

// The counts add up to 481, for items 0 to 480. A change to one Count means renumbering First in
// the rows after it; otherwise the check in ExpectedNames fails for those rows.
const CatalogueRow FactoryTable[] = {
    {0, 1, "Result Adjustment", "調整結果(旧調整状態フラグ)", false},
    {1, 7, "INFINITY 1", "無限遠FOCUS調整値1", false},
    {8, 7, "APERTURE 1", "APERTURE調整値1", false},
    {15, 1, "Stop Position Wide Forward", "停止位置 Wide Forward", false},
    {16, 1, "Stop Position Wide Reverse", "停止位置 Wide Reverse", false},
    {17, 1, "Stop Position Tele Forward", "停止位置 Tele Forward", false},
    {18, 1, "FACTORY ADJ TEMPARATURE", "工場調整時の温度", false},
    {19, 1, "ZOOM OFFSET", "ZOOM Offset 値", false},
    {20, 1, "FOCUS OFFSET", "FOCUS Offset 値", false},
    {21, 1, "FOCUS ORIGIN GAP", "FOCUS 原点ズレ値", false},
    {22, 1, "!?", "！？", false},
    {23, 1, "ZOOM FOCUS LENGTH Wide", "ZOOM 焦点距離計測値 Wide", false},
    {24, 1, "ZOOM FOCUS LENGTH Tele", "ZOOM 焦点距離計測値 Tele", false},
    {25, 7, "!?", "！？", true},
    {32, 5, "???", "？", true},
    {37, 1, "Version Information", "Version 情報", false},
    {38, 1, "Adjustment Setup Information", "調整設定情報", false},
    {39, 7, "INFINITY SEARCH AREA 1", "FOCUSサーチ範囲拡大量1", false},
    {46, 7, "TEMPERATURE COMPENSATION 1", "温度補正係数1", false},
    {53, 1, "FOCUS Back Step", "FOCUS Back Step値", false},
    {54, 7, "FOCUS NEAR Range 1", "FOCUS Near 範囲1", false},
    {61, 7, "FOCUS FAR Range 1", "FOCUS Far 範囲1", false},
    {68, 7, "FOCUS Movement Step 1", "FOCUS 移動 Step1", false},
    {75, 1, "ZOOM OPEN Detect Position", "ZOOM OPEN 検出位置 アドレス", false},
    {76, 1, "ZOOM OPEN House Position", "ZOOM OPEN 収納位置 アドレス", false},
    {77, 1, "Stop Target Position Decomp", "停止目標位置 Decomp", false},
    {78, 7, "Stop Target Position Forward 1", "停止目標位置 Forward 1", false},
    {85, 7, "Stop Target Position Reverse 1", "停止目標位置 Reverse 1", false},
    {92, 4, "View Angle Detect Area X1", "画角検出範囲 X1", false},
    {96, 1, "View Angle Detect Area Y", "画角検出範囲 Y", false},
    {97, 1, "View Angle Detect Area H", "画角検出範囲 H", false},
    {98, 1, "ZOOM Offset Distance", "ZOOM Offset 実行範囲", false},
    {99, 7, "FOCUS Near OK Area 1", "FOCUS Near OK 範囲1", false},
    {106, 7, "FOCUS Far OK Area 1", "FOCUS Far OK 範囲1", false},
    {113, 7, "APERTURE Near OK Area 1", "APERTURE Near OK 範囲1", false},
    {120, 7, "APERTURE Far OK Area 1", "APERTURE Far OK 範囲1", false},
    {127, 1, "FOCUS ORIGIN GAP Tolerance", "FOCUS 原点ズレ許容量", false},
    {128, 1, "ZOOM FOCUS LENGTH Original Tolerance Wide Min", "ZOOM 焦点距離無修正許容値 Wide Min", false},
    {129, 1, "ZOOM FOCUS LENGTH Original Tolerance Wide Max", "ZOOM 焦点距離無修正許容値 Wide Max", false},
    {130, 1, "ZOOM FOCUS LENGTH Original Tolerance Tele Min", "ZOOM 焦点距離無修正許容値 Tele Min", false},
    {131, 1, "ZOOM FOCUS LENGTH Original Tolerance Tele Max", "ZOOM 焦点距離無修正許容値 Tele Max", false},
    {132, 1, "ZOOM FOCUS LENGTH Tolerance Wide Min", "ZOOM 焦点距離許容値 Wide Min", false},
    {133, 1, "ZOOM FOCUS LENGTH Tolerance Wide Max", "ZOOM 焦点距離許容値 Wide Max", false},
    {134, 1, "ZOOM FOCUS LENGTH Tolerance Tele Min", "ZOOM 焦点距離許容値 Tele Min", false},
    {135, 1, "ZOOM FOCUS LENGTH Tolerance Tele Max", "ZOOM 焦点距離許容値 Tele Max", false},
    {136, 1, "ZOOM OFFSET Tolerance Min", "ZOOM Offset 許容値 Min", false},
    {137, 1, "ZOOM OFFSET Tolerance Max", "ZOOM Offset 許容値 Max", false},
    {138, 20, "???", "？", true},
    {158, 256, "CCD DEFECT 1", "CCD キズ 1", false},
    {414, 1, "POWER ADJ Data for PCB", "電源ADJ基板単体用データ", false},
    {415, 1, "POWER ADJ Data for CAMERA", "電源ADJ総組用データ", false},
    {416, 1, "???", "？", false},
    {417, 1, "@Result SHUT ADJ", "☆結果 SHUT ADJ", false},
    {418, 1, "@Result AWB ADJ", "☆結果 AWB ADJ", false},
    {419, 1, "@Result IRIS ADJ", "☆結果 IRIS ADJ", false},
    {420, 1, "@Result STROBE ADJ", "☆結果 STROBE ADJ", false},
    {421, 1, "@Result KIZU ADJ", "☆結果 KIZU ADJ", false},
    {422, 1, "@Result FOCUS ADJ", "☆結果 FOCUS ADJ", false},
    {423, 1, "@Result ZOOM OFFSET ADJ", "☆結果 ZOOM OFFSET ADJ", false},
    {424, 1, "@Result ZOOM DIST ADJ", "☆結果 ZOOM DIST ADJ", false},
    {425, 1, "@Result POWER ADJ for PCB", "☆結果 電源 ADJ 基板単体用", false},
    {426, 1, "@Result POWER ADJ for CAMERA", "☆結果 電源 ADJ 総組用", false},
    {427, 1, "@Result LCD VCOM ADJ", "☆結果 LCD VCOM 調整", false},
    {428, 1, "@Result LCD U-Gain ADJ", "☆結果 LCD Uゲイン 調整", false},
    {429, 1, "@Result LCD V-Gain ADJ", "☆結果 LCD Vゲイン 調整", false},
    {430, 1, "@Result LCD R-Offset ADJ", "☆結果 LCD Rオフセット 調整", false},
    {431, 1, "@Result LCD G-Offset ADJ", "☆結果 LCD Gオフセット 調整", false},
    {432, 1, "@Result LCD B-Offset ADJ", "☆結果 LCD Bオフセット 調整", false},
    {433, 1, "AWB R-Gain at Through", "AWB スルー Rゲイン", false},
    {434, 1, "AWB B-Gain at Through", "AWB スルー Bゲイン", false},
    {435, 1, "AWB R-Gain at Capture", "AWB キャプチャ Rゲイン", false},
    {436, 1, "AWB B-Gain at Capture", "AWB キャプチャ Bゲイン", false},
    {437, 1, "Number of BRIGHT DEFECT", "明時キズ個数", false},
    {438, 1, "Level of DARK DEFECT", "暗時キズレベル", false},
    {439, 1, "SHUTTER TARGET Information (Read Only)", "シャッタ調整時のターゲット情報 (Read Only)", false},
    {440, 16, "SHUTTER DELAY Every APERTURE 1", "シャッタ調整 絞り毎のシャッタ遅れ1", false},
    {456, 1, "STROBE D/A INITIAL VALUE", "ストロボ D/A出力初期値", false},
    {457, 16, "APERTURE DIAM Compensation 1", "絞り 絞り径補正値1", false},
    {473, 1, "LCD VCOM DC", "LCD VCOM 調整値", false},
    {474, 1, "LCD U-Gain", "LCD Uゲイン 調整値", false},
    {475, 1, "LCD V-Gain", "LCD Vゲイン 調整値", false},
    {476, 1, "LCD R-Offset", "LCD Rオフセット 調整値", false},
    {477, 1, "LCD G-Offset", "LCD Gオフセット 調整値", false},
    {478, 1, "LCD B-Offset", "LCD Bオフセット 調整値", false},
    {479, 1, "Movie Mode", "Movie モード", false},
    {480, 1, "Serial Number", "Serial Number", false},
};

// In a row of numbered names, item i carries (i - First + 1) in place of the
// first name's final number.
std::string NameInRow(const char* first, int position, bool each)
{
    std::string name = first;
    if (each || position == 1) return name;
    // Ends as the index where the final digits start, 11 for "CCD DEFECT 1"; the bound of 0 stops
    // the scan on an empty or all-digit name. Going byte by byte does no harm to the Japanese
    // names, as the bytes of a multi-byte UTF-8 character all lie outside '0' to '9'.
    std::size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
    // Whatever stands before the number is kept, with or without a blank: position 256 gives "CCD
    // DEFECT 256", and "View Angle Detect Area X1" becomes "View Angle Detect Area X4" at position
    // 4.
    return name.substr(0, digits) + std::to_string(position);
}

// Expands the table into a list indexed by item number, taking the English column for language 0
// and the Japanese one for any other value.
std::vector<std::string> ExpectedNames(int language)
{
    std::vector<std::string> names;
    for (const CatalogueRow& row : FactoryTable) {
        // The size of names is the next free item number here, so a gap or an overlap shows at the
        // row after it. An ASSERT would not compile in this place, because it returns without a
        // value.
        EXPECT_EQ(static_cast<int>(names.size()), row.First) << "rows must follow each other";
        for (int position = 1; position <= row.Count; ++position)
            names.push_back(NameInRow(language == 0 ? row.English : row.Japanese, position, row.Each));
    }
    return names;
}

TEST(ItemCatalogue, EveryNameMatchesTheFactoryTableByteForByte)
{
    for (int language = 0; language < LanguageCount; ++language) {
        const std::vector<std::string> expected = ExpectedNames(language);
        // Has to be fatal: with a shorter list, the loop below would read past the end of
        // expected.
        ASSERT_EQ(expected.size(), static_cast<std::size_t>(ItemCount));
        for (int item = 0; item < ItemCount; ++item)
            EXPECT_EQ(std::string(ItemNames[language][item]), expected[static_cast<std::size_t>(item)])
                << "language " << language << ", item " << item;
    }
}

// The table above spells these with look-alike characters; their bytes
// are checked on their own.
TEST(ItemCatalogue, JapaneseReservedNamesAreFullWidthCharacters)
{
    // One full-width question mark (U+FF1F), not three ASCII ones.
    EXPECT_STREQ(ItemNames[1][32], "\xEF\xBC\x9F");
    // Full-width exclamation and question marks (U+FF01, U+FF1F).
    EXPECT_STREQ(ItemNames[1][22], "\xEF\xBC\x81\xEF\xBC\x9F");
    // The white star of the result flags, U+2606.
    EXPECT_EQ(std::strncmp(ItemNames[1][417], "\xE2\x98\x86", 3), 0);
}

TEST(ItemCatalogue, ReservedItemsAreExactlyTheThirtyFour)
{
    std::vector<int> reserved;
    for (int item = 0; item < ItemCount; ++item)
        if (IsReservedItem(item)) reserved.push_back(item);
    // Filled in ascending order, like the scan above, because vectors compare element by element.
    std::vector<int> expected = {22};
    for (int item = 25; item <= 36; ++item) expected.push_back(item);
    for (int item = 138; item <= 157; ++item) expected.push_back(item);
    expected.push_back(416);
    EXPECT_EQ(reserved, expected);
}

// Ties the predicate to the English names: in the table, items 417 to 432 begin with "@Result".
// Item 0, "Result Adjustment", lacks the @ and must not count as a flag.
TEST(ItemCatalogue, ResultFlagsAndReadOnlyItem)
{
    for (int item = 0; item < ItemCount; ++item) {
        const bool flag = std::strncmp(ItemNames[0][item], "@Result", 7) == 0;
        EXPECT_EQ(IsResultFlagItem(item), flag) << item;
    }
    // The table has this name at item 439 alone, so a ReadOnlyItem with any other number fails
    // here.
    EXPECT_STREQ(ItemNames[0][ReadOnlyItem], "SHUTTER TARGET Information (Read Only)");
}

}  // namespace
