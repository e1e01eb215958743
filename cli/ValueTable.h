// The tables corvane-cli prints on standard output: aligned columns for
// people, CSV and JSON for other programs.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

enum class TableFormat { Table, Csv, Json };

// One cell: its text, and whether JSON shows it as a number.
struct Cell {
    std::string Text;
    bool Number = false;
};

struct ValueTable {
    std::vector<std::string> Columns;
    std::vector<std::vector<Cell>> Rows;
};

// table: a header line and aligned columns (names are measured in screen
// columns, Japanese ones two per character); csv: a header line and one
// line per row, every text cell quoted; json: an array of objects keyed by
// the column names.
void PrintTable(std::ostream& out, const ValueTable& table, TableFormat format);

// The width of UTF-8 text on a terminal: two columns for wide (CJK and
// full-width) characters, one for the rest.
std::size_t DisplayWidth(const std::string& text);
