#pragma once
// Text work shared by the feed parsers: finding the declared encoding in a document's head,
// finding the first image source in an item body, and cleaning markup into one plain line.
// The searches keep the rules of the short patterns they stand for (stated beside each), but run
// in one pass, so a long hostile body costs linear time.

#include <optional>
#include <string>
#include <string_view>

namespace quillan::content::FeedText {

// The name declared by `<?xml.*?encoding=["'](.*?)["']` in the head, after every line feed and
// carriage return is removed; "" when there is none. The head is read as Latin-1 bytes (the
// declaration is ASCII), so bytes of another encoding before or around it cannot hide it.
std::string declaredEncoding(std::string_view head);

// Capture 1 of the first match of `<img.*?src=["'](.*?)["']`; nullopt when nothing matches.
// The text should have no line feeds or carriage returns left; like the pattern's ".", a match
// never runs across another line terminator (VT, FF, NEL, U+2028, U+2029).
std::optional<std::string> firstImageSource(std::string_view text);

// White space and newlines trimmed from both ends (Unicode's, as the platform trims).
std::string trimmed(std::string_view text);

// Every "<[^>]*>" replaced by one blank.
std::string replacingTags(std::string_view text);

// Every "\n", "\r" and "\t" removed.
std::string removingLineBreaksAndTabs(std::string_view text);

// Character references converted, tags replaced by blanks, line breaks and tabs removed, white
// space and newlines trimmed from both ends.
std::string cleaned(std::string_view text);

// Absent, empty or the text "(null)".
bool isBlank(const std::optional<std::string>& text);

} // namespace quillan::content::FeedText
