#pragma once
// How screen trees print texts: cut after a few dozen bytes (treeQuote) to keep a tree readable,
// or whole, as the command line's full trees print them.

namespace quillan::ui {

// Off unless set; main thread only, like the trees.
void setTreeTextsWhole(bool whole);
bool treeTextsWhole();

} // namespace quillan::ui
