#pragma once

namespace quillan::ui::web {

// Markup's own space characters: what separates class names, selector parts and attribute words.
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

} // namespace quillan::ui::web
