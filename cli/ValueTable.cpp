/*
 * Writes a table of number and text cells to a stream in one of three forms. PrintTable chooses by
 * its format argument: the aligned form goes to PrintAligned, while CSV and JSON are written row
 * by row in place, with CsvField and JsonString quoting the text cells. PrintAligned goes over the
 * rows twice, first to measure them with DisplayWidth and then to print, because no line can be
 * padded until the widest cell of each column is known. Nothing is kept between calls.
 */
#include "ValueTable.h"

#include <ostream>

namespace {

std::string CsvField(const Cell& cell)
{
    // Numbers go out bare. Text is quoted even when it is empty, and an inner quote is doubled, so
    // a"b becomes "a""b" and a comma stays inside its field.
    if (cell.Number) return cell.Text;
    std::string quoted = "\"";
    for (const char c : cell.Text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string JsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            static const char digits[] = "0123456789abcdef";
            quoted += "\\u00";
            quoted += digits[byte >> 4];
            quoted += digits[byte & 15];
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

void PrintAligned(std::ostream& out, const ValueTable& table)
{
    std::vector<std::size_t> widths(table.Columns.size());
    for (std::size_t c = 0; c < table.Columns.size(); ++c) widths[c] = DisplayWidth(table.Columns[c]);
    for (const auto& row : table.Rows)
        for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c)
            if (DisplayWidth(row[c].Text) > widths[c]) widths[c] = DisplayWidth(row[c].Text);

    auto line = [&](const std::vector<Cell>& cells) {
        std::string text;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            // The column's width is the maximum over its header and cells, so this never goes
            // below zero. A row may be shorter than Columns, but not longer.
            const std::size_t pad = widths[c] - DisplayWidth(cells[c].Text);
            const bool last = c + 1 == cells.size();
            // Numbers line up on the right, texts on the left.
            if (cells[c].Number)
                text += std::string(pad, ' ') + cells[c].Text;
            else
                text += cells[c].Text + (last ? "" : std::string(pad, ' '));
            if (!last) text += "  ";
        }
        out << text << '\n';
    };
    // A header sits over its column the way the column's values do.
    std::vector<Cell> header;
    // The first row decides the side for the whole column; without rows the headers stay on the
    // left.
    for (std::size_t c = 0; c < table.Columns.size(); ++c)
        header.push_back(
            {table.Columns[c], !table.Rows.empty() && c < table.Rows[0].size() && table.Rows[0][c].Number});
    line(header);
    for (const auto& row : table.Rows) line(row);
}

}  // namespace

std::size_t DisplayWidth(const std::string& text)
{
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t code = lead;
        std::size_t length = 1;
        if (lead >= 0xF0)
            length = 4, code = lead & 0x07;
        else if (lead >= 0xE0)
            length = 3, code = lead & 0x0F;
        else if (lead >= 0xC0)
            length = 2, code = lead & 0x1F;
        // Each following byte adds six bits: E3 82 A2 gives 3, then 0xC2, then 0x30A2, a wide
        // character. The bound on i + k keeps a sequence cut off at the end from reading past the
        // text.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += length;
        const bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                          (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                          (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                          (code >= 0xFFE0 && code <= 0xFFE6);
        width += wide ? 2 : 1;
    }
    return width;
}

void PrintTable(std::ostream& out, const ValueTable& table, TableFormat format)
{
    switch (format) {
    case TableFormat::Table:
        PrintAligned(out, table);
        break;
    case TableFormat::Csv: {
        for (std::size_t c = 0; c < table.Columns.size(); ++c) out << (c ? "," : "") << table.Columns[c];
        out << '\n';
        for (const auto& row : table.Rows) {
            for (std::size_t c = 0; c < row.size(); ++c) out << (c ? "," : "") << CsvField(row[c]);
            out << '\n';
        }
        break;
    }
    case TableFormat::Json: {
        out << "[";
        for (std::size_t r = 0; r < table.Rows.size(); ++r) {
            out << (r ? ",\n " : "\n ") << "{";
            for (std::size_t c = 0; c < table.Rows[r].size(); ++c) {
                const Cell& cell = table.Rows[r][c];
                // Keys are taken by position, so cell c belongs to column c. A number's text is
                // copied as it stands and must already be valid JSON.
                out << (c ? ", " : "") << JsonString(table.Columns[c]) << ": "
                    << (cell.Number ? cell.Text : JsonString(cell.Text));
            }
            out << "}";
        }
        out << (table.Rows.empty() ? "]\n" : "\n]\n");
        break;
    }
    }
}
