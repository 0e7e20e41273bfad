/*
 * Measures text and breaks it into lines by arithmetic alone, with no font data loaded. UTF-8 text
 * is first split into glyphs, each glyph gets a width from the font's point size and boldness, and
 * the widths are added up. Both single-line sizes and wrapping use these same two steps, so they
 * agree with each other. The wrapping size function calls wrapText() and then measures the lines
 * it returns.
 */
#include "platform/ui/Font.h"

#include <cmath>
#include <sstream>
#include <vector>

namespace quillan::ui {

namespace {
const char* kSystemFontName = "Helvetica";
const char* kBoldSystemFontName = "Helvetica-Bold";
const char* kItalicSystemFontName = "Helvetica-Oblique";

// Splits UTF-8 text into code points kept as their byte sequences, each with its UTF-16 length.
struct Glyph {
    std::string bytes;
    int units;
};

// Malformed input never fails: a bad or cut-off sequence becomes a one-byte glyph of one unit.
// Each pass takes at least one byte, so the loop ends.
std::vector<Glyph> glyphs(const std::string& text) {
    std::vector<Glyph> out;
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4
        // is 14, so three; 0xF0 >> 3 is 30, so four. A stray continuation byte such as 0x80 counts
        // as one.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + len > text.size()) len = 1;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                len = 1;
                break;
            }
        // Four-byte sequences encode code points above U+FFFF, which UTF-16 writes as a surrogate
        // pair, hence two units.
        out.push_back({text.substr(i, len), len == 4 ? 2 : 1});
        i += len;
    }
    return out;
}

// At 20 points a blank is 5 wide, a regular letter 10 and a bold one 11; a four-byte emoji in a
// regular font is 20.
double glyphWidth(const Glyph& g, const Font& font) {
    if (g.bytes == " ") return font.pointSize() * 0.25;
    return g.units * font.pointSize() * (font.isBold() ? 0.55 : 0.5);
}
} // namespace

std::size_t utf16Length(const std::string& text) {
    std::size_t n = 0;
    for (auto& g : glyphs(text)) n += g.units;
    return n;
}

std::shared_ptr<Font> Font::fontWithName(const std::string& name, double size) {
    return std::make_shared<Font>(name, size);
}
std::shared_ptr<Font> Font::systemFontOfSize(double size) { return std::make_shared<Font>(kSystemFontName, size); }
std::shared_ptr<Font> Font::boldSystemFontOfSize(double size) {
    return std::make_shared<Font>(kBoldSystemFontName, size);
}
std::shared_ptr<Font> Font::italicSystemFontOfSize(double size) {
    return std::make_shared<Font>(kItalicSystemFontName, size);
}

// Goes by the name alone and is case-sensitive apart from the first letter: "Helvetica-Bold"
// counts, "HELVETICA-BOLD" does not.
bool Font::isBold() const { return name_.find("Bold") != std::string::npos || name_.find("bold") != std::string::npos; }

// Rounded to whole points: 14 gives 16.8, so 17, and 17 gives 20.4, so 20.
double Font::lineHeight() const { return std::round(size_ * 1.2); }

double Font::widthOfText(const std::string& text) const {
    double w = 0;
    for (auto& g : glyphs(text)) w += glyphWidth(g, *this);
    return w;
}

std::string Font::description() const {
    std::ostringstream out;
    out << name_ << " " << size_;
    return out.str();
}

std::vector<std::string> wrapText(const std::string& text, const Font& font, double width, LineBreakMode mode) {
    std::vector<std::string> lines;
    std::string line;
    double lineWidth = 0;
    auto gs = glyphs(text);
    std::size_t i = 0;
    // Text and width must be reset together, or the next line would start with the old width.
    // Trailing blanks go, so "ab cd" at 20 points in width 40 gives "ab" and "cd".
    auto flush = [&] {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(line);
        line.clear();
        lineWidth = 0;
    };
    while (i < gs.size()) {
        // Ends the line even when it is empty, so "a\n\nb" keeps its blank line and gives three
        // lines.
        if (gs[i].bytes == "\n") {
            flush();
            ++i;
            continue;
        }
        if (mode == LineBreakMode::WordWrap && gs[i].bytes != " ") {
            // A word: up to the next blank or line end.
            std::size_t j = i;
            double w = 0;
            std::string word;
            while (j < gs.size() && gs[j].bytes != " " && gs[j].bytes != "\n") {
                w += glyphWidth(gs[j], font);
                word += gs[j].bytes;
                ++j;
            }
            if (lineWidth + w <= width || (line.empty() && w <= width)) {
                line += word;
                lineWidth += w;
                i = j;
                continue;
            }
            // The index does not move here: the same word is tried again on the empty line.
            if (!line.empty()) {
                flush();
                continue;
            }
            // A word longer than the line breaks between characters.
        }
        double w = glyphWidth(gs[i], font);
        // A glyph wider than the whole width still gets a line, because an empty line is never
        // flushed here. Blanks may overhang, since flush trims them.
        if (lineWidth + w > width && !line.empty() && gs[i].bytes != " ") flush();
        // Drops blanks at the start of later lines but keeps those that open the text.
        if (!(line.empty() && gs[i].bytes == " " && !lines.empty())) {
            line += gs[i].bytes;
            lineWidth += w;
        }
        ++i;
    }
    // Empty text still yields one empty line, while a final newline adds none.
    if (!line.empty() || lines.empty()) flush();
    return lines;
}

Size sizeWithFont(const std::string& text, const Font& font) {
    if (text.empty()) return {0, 0};
    return {std::ceil(font.widthOfText(text)), font.lineHeight()};
}

Size sizeWithFont(const std::string& text, const Font& font, Size constrained, LineBreakMode mode) {
    // Needed because wrapText() would return one empty line and so a full line height.
    if (text.empty()) return {0, 0};
    if (mode != LineBreakMode::WordWrap && mode != LineBreakMode::CharacterWrap) {
        Size s = sizeWithFont(text, font);
        return {std::fmin(s.width, constrained.width), s.height};
    }
    auto lines = wrapText(text, font, constrained.width, mode);
    double w = 0;
    for (auto& l : lines) w = std::fmax(w, font.widthOfText(l));
    // At 20 points a line is 24 high, so a height of 60 has room for two: three wrapped lines
    // report 48. A height under 24 still counts one line.
    double maxLines = std::fmax(1.0, std::floor(constrained.height / font.lineHeight()));
    double n = std::fmin(static_cast<double>(lines.size()), maxLines);
    return {std::ceil(std::fmin(w, constrained.width)), n * font.lineHeight()};
}

// The mode is unnamed because it does not affect the result: the size is the same however the text
// is cut.
Size sizeWithFont(const std::string& text, const Font& font, double forWidth, LineBreakMode) {
    if (text.empty()) return {0, 0};
    Size s = sizeWithFont(text, font);
    return {std::fmin(s.width, forWidth), s.height};
}

} // namespace quillan::ui
