/*
 * Turns the text form of the upgrade screen's font into C++ source for its glyph table. parse
 * splits the text into lines and handles three kinds of entry: "empty", "same" and "=" followed by
 * a picture of rows. It records the line that claimed each byte value, then builds a Font whose
 * glyph list starts with an all-zero glyph and holds each picture once. table_source prints that
 * list as a byte array plus one pointer per byte value. Faults throw std::runtime_error carrying
 * the line number, so parse must finish before table_source is called.
 */
#include "tools/fontgen/font_source.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace dvr::fontgen {
namespace {

// Marks a byte value in same_as with no "same" target; number never returns a negative, so no real
// value can clash with it.
constexpr int unset = -1;

[[noreturn]] void fault(int line, const std::string& what)
{
    throw std::runtime_error("font.txt:" + std::to_string(line) + ": " + what);
}

// Splits on spaces and tabs only and drops empty pieces, so "  same 10\t65" gives "same", "10",
// "65". The last piece ends at npos, so substr takes the rest of the text and the loop stops.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(" \t", at)) != std::string_view::npos) {
        std::size_t end = text.find_first_of(" \t", at);
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

// Takes one to three decimal digits, so results run 0 to 999 with no sign and no overflow; whether
// a value has a slot is checked later, in claim.
std::optional<int> number(std::string_view text)
{
    if (text.empty() || text.size() > 3)
        return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "'C'" is the character C, anything else a byte value in decimal.
int byte_value(std::string_view token, int line)
{
    if (token.size() == 3 && token.front() == '\'' && token.back() == '\'')
        return static_cast<unsigned char>(token[1]);
    std::optional<int> value = number(token);
    if (!value)
        fault(line, "not a character or byte value: " + std::string(token));
    return *value;
}

// Body pixels from the picture, outline around them.
Glyph make_glyph(const std::vector<std::string_view>& rows)
{
    // Positions outside the grid count as not body, so outline tests at the edges read nothing out
    // of bounds; rows must already be known to be glyph_width long.
    auto body = [&](int column, int row) {
        return row >= 0 && row < int(up::glyph_height) && column >= 0 &&
               column < int(up::glyph_width) && rows[std::size_t(row)][std::size_t(column)] == '#';
    };
    Glyph glyph {};
    for (int row = 0; row < int(up::glyph_height); ++row)
        for (int column = 0; column < int(up::glyph_width); ++column) {
            unsigned value = up::pixel_background;
            if (body(column, row)) {
                value = up::pixel_body;
            } else {
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (body(column + dx, row + dy))
                            value = up::pixel_outline;
            }
            // Four 2-bit pixels share a byte, with the leftmost in the highest bits: column 5 goes
            // to byte 1 of its row with shift 6 - 2 = 4. OR is enough because the glyph starts
            // zeroed.
            glyph[std::size_t(row) * up::glyph_row_bytes + std::size_t(column) / 4] |=
                static_cast<unsigned char>(value << (6 - 2 * (column % 4)));
        }
    return glyph;
}

}  // namespace

Font parse(std::string_view source)
{
    // Text after the last newline still forms a line, so "a\n" gives "a" and "".
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at <= source.size();) {
        std::size_t end = std::min(source.find('\n', at), source.size());
        lines.push_back(source.substr(at, end - at));
        at = end + 1;
    }

    // Zero means unclaimed, because line numbers start at 1.
    std::array<int, up::glyph_slots> slot_line {};   // where each slot was given
    std::array<std::optional<Glyph>, up::glyph_slots> own;
    std::array<int, up::glyph_slots> same_as;
    same_as.fill(unset);

    // Each byte value may be claimed only once across every kind of line.
    auto claim = [&](int value, int line) {
        if (value < 0 || value >= int(up::glyph_slots))
            fault(line, "byte value " + std::to_string(value) + " has no slot (0 to 128)");
        if (slot_line[std::size_t(value)])
            fault(line, "byte value " + std::to_string(value) + " already given on line " +
                            std::to_string(slot_line[std::size_t(value)]));
        slot_line[std::size_t(value)] = line;
    };

    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int line = int(i) + 1;
        std::vector<std::string_view> w = words(lines[i]);
        // Blank lines and lines whose first word starts with '#' are skipped; glyph rows never
        // reach this test, because the "=" branch consumes them.
        if (w.empty() || w[0].front() == '#')
            continue;
        if (w[0] == "empty") {
            // Each word is a single value or a range: "40-42" claims 40, 41 and 42, while "42-40"
            // faults.
            for (std::size_t k = 1; k < w.size(); ++k) {
                std::size_t dash = w[k].find('-');
                std::optional<int> first = number(w[k].substr(0, dash));
                std::optional<int> last =
                    dash == std::string_view::npos ? first : number(w[k].substr(dash + 1));
                if (!first || !last || *last < *first)
                    fault(line, "not a byte value or range: " + std::string(w[k]));
                for (int v = *first; v <= *last; ++v)
                    claim(v, line);
            }
        } else if (w[0] == "same") {
            if (w.size() != 3)
                fault(line, "expected: same VALUE VALUE");
            std::optional<int> value = number(w[1]);
            std::optional<int> target = number(w[2]);
            if (!value || !target || *target >= int(up::glyph_slots))
                fault(line, "expected: same VALUE VALUE");
            claim(*value, line);
            // The target is only recorded here and checked after all lines are read, so it may be
            // defined further down the file.
            same_as[std::size_t(*value)] = *target;
        } else if (w[0] == "=") {
            if (w.size() < 2)
                fault(line, "expected: = 'C' or = VALUE");
            int value = byte_value(w[1], line);
            claim(value, line);
            // The picture needs glyph_height lines after this one.
            if (i + up::glyph_height >= lines.size())
                fault(line, "the glyph needs 18 rows");
            std::vector<std::string_view> rows(lines.begin() + std::ptrdiff_t(i) + 1,
                                               lines.begin() + std::ptrdiff_t(i) + 1 +
                                                   up::glyph_height);
            for (std::size_t r = 0; r < rows.size(); ++r)
                if (rows[r].size() != up::glyph_width ||
                    rows[r].find_first_not_of(".#") != std::string_view::npos)
                    fault(line + int(r) + 1, "a row is 12 of \".\" and \"#\"");
            own[std::size_t(value)] = make_glyph(rows);
            // Together with the loop's ++i, this moves past the last picture row, so a row that
            // starts with '#' is never read as a comment.
            i += up::glyph_height;
        } else {
            fault(line, "unknown line: " + std::string(lines[i]));
        }
    }

    Font font;
    font.slot.fill(0);
    // Index 0 is the empty glyph; slot starts filled with 0, so values given by "empty" point
    // here.
    font.glyphs.push_back(Glyph {});  // the empty glyph
    for (std::size_t v = 0; v < up::glyph_slots; ++v) {
        if (!slot_line[v])
            throw std::runtime_error("font.txt: byte value " + std::to_string(v) + " has no glyph");
        if (!own[v])
            continue;
        // A picture identical to any glyph already in the list, including the one at index 0, is
        // rejected, so each glyph is stored once.
        if (std::find(font.glyphs.begin(), font.glyphs.end(), *own[v]) != font.glyphs.end())
            fault(slot_line[v], "byte value " + std::to_string(v) +
                                    " looks like another glyph: share it with \"same\"");
        font.slot[v] = font.glyphs.size();
        font.glyphs.push_back(*own[v]);
    }
    // This second pass is needed because a target's glyph index is known only after the first. The
    // target must have its own picture, so "same" pointing at another "same" value, or at itself,
    // faults.
    for (std::size_t v = 0; v < up::glyph_slots; ++v) {
        int target = same_as[v];
        if (target == unset)
            continue;
        if (!own[std::size_t(target)])
            fault(slot_line[v], "byte value " + std::to_string(target) + " has no glyph of its own");
        font.slot[v] = font.slot[std::size_t(target)];
    }
    return font;
}

std::string table_source(const Font& font)
{
    std::ostringstream out;
    out << "// Generated by tools/fontgen from upgrade/font.txt: change that file and generate this\n"
           "// one again (see its head).\n"
           "#include \"upgrade/font.hpp\"\n"
           "\n"
           "namespace dvr::up {\n"
           "namespace {\n"
           "\n"
           "// Per glyph 18 rows of 3 bytes, then 2 bytes that keep the glyphs 56 bytes apart.\n"
           "const unsigned char glyphs["
        << font.glyphs.size() << "][glyph_spacing] = {\n";
    for (std::size_t g = 0; g < font.glyphs.size(); ++g) {
        // Before each glyph, a comment lists the byte values that use it, adding the character
        // itself for values 33 to 126 other than backslash.
        out << "    // glyph " << g << ", byte";
        for (std::size_t v = 0; v < up::glyph_slots; ++v)
            if (font.slot[v] == g) {
                out << " " << v;
                if (v > 32 && v < 127 && v != '\\')
                    out << " '" << char(v) << "'";
            }
        out << "\n    {";
        // Nine bytes per line, with a comma after every byte except the last.
        for (std::size_t b = 0; b < up::glyph_bytes; ++b) {
            if (b % 9 == 0)
                out << (b ? "\n     " : "");
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", font.glyphs[g][b]);
            out << hex << (b + 1 < up::glyph_bytes ? "," : "") << (b % 9 == 8 ? "" : " ");
        }
        out << "},\n";
    }
    out << "};\n"
           "\n"
           "}  // namespace\n"
           "\n"
           "const std::array<const unsigned char*, glyph_slots> glyph_table = {\n";
    // One pointer per byte value, eight to a line.
    for (std::size_t v = 0; v < up::glyph_slots; ++v)
        out << (v % 8 == 0 ? "    " : " ") << "glyphs[" << font.slot[v] << "],"
            << (v % 8 == 7 || v + 1 == up::glyph_slots ? "\n" : "");
    out << "};\n"
           "\n"
           "}  // namespace dvr::up\n";
    return out.str();
}

}  // namespace dvr::fontgen
