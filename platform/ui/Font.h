#pragma once
// Values: any thread.
// Fonts by name and size, and a deterministic stand-in for text metrics so layout rules
// ("a headline taller than 25 points takes two lines") can be tested without a renderer.
//
// Metrics: every UTF-16 unit is 0.5 em wide (0.55 em in a bold font, 0.25 em for a blank);
// a line is round(1.2 em) high. Text wraps at blanks (word wrap) or anywhere (character wrap).

#include "platform/ui/Geometry.h"

#include <memory>
#include <string>
#include <vector>

namespace quillan::ui {

enum class LineBreakMode { WordWrap = 0, CharacterWrap, Clip, HeadTruncation, TailTruncation, MiddleTruncation };

class Font {
public:
    static std::shared_ptr<Font> fontWithName(const std::string& name, double size);
    static std::shared_ptr<Font> systemFontOfSize(double size);
    static std::shared_ptr<Font> boldSystemFontOfSize(double size);
    static std::shared_ptr<Font> italicSystemFontOfSize(double size);
    static double systemFontSize() { return 14; }
    static double labelFontSize() { return 17; }
    static double buttonFontSize() { return 18; }

    Font(std::string name, double size) : name_(std::move(name)), size_(size) {}

    const std::string& fontName() const { return name_; }
    const std::string& familyName() const { return name_; }
    double pointSize() const { return size_; }
    bool isBold() const;
    std::shared_ptr<Font> fontWithSize(double size) const { return std::make_shared<Font>(name_, size); }

    double lineHeight() const;
    double ascender() const { return size_ * 0.8; }
    double descender() const { return -size_ * 0.2; }
    // Width of one line of text (no wrapping).
    double widthOfText(const std::string& text) const;

    std::string description() const;

private:
    std::string name_;
    double size_;
};

// The size the text takes in one line.
Size sizeWithFont(const std::string& text, const Font& font);
// The size the text takes when wrapped within the size's width; the height is capped at the
// size's height (whole lines only, at least one).
Size sizeWithFont(const std::string& text, const Font& font, Size constrainedToSize,
                  LineBreakMode mode = LineBreakMode::WordWrap);
// One line cut to the width.
Size sizeWithFont(const std::string& text, const Font& font, double forWidth, LineBreakMode mode);
// The lines the text breaks into within the width.
std::vector<std::string> wrapText(const std::string& text, const Font& font, double width,
                                  LineBreakMode mode = LineBreakMode::WordWrap);

// UTF-16 length of UTF-8 text (invalid bytes count one unit each).
std::size_t utf16Length(const std::string& text);

} // namespace quillan::ui
