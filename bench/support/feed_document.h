#pragma once
// What the XML and feed benchmarks share: one generated 1,000-item RSS 2.0 document (links,
// thumbnails, enclosures, dates, positions, entity-laden titles and CDATA bodies) and the bare
// libxml2 parse + walk of it that both measure against.

#include "platform/foundation/Value.h"

#include <cstddef>

namespace quillan::bench {

const foundation::Data& generatedRSSFeed();
// The same document with `items` items, numbered from `first` (their guids, links and titles
// follow the numbers, so two documents share the items whose numbers they share).
foundation::Data generateRSSFeed(int items, int first = 0);

// Parses with the options the program uses and sums the sizes of every item field's name, text
// and attribute values, so the walk touches what a real reader would.
std::size_t bareLibxml2ParseAndWalk(const foundation::Data& data);

} // namespace quillan::bench
