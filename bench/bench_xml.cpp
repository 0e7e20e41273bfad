// Parse + walk of the generated 1,000-item RSS document through XMLDocument, beside the bare
// libxml2 parse + walk of the same bytes with the same parser options.
#include "bench/support/feed_document.h"
#include "bench/support/ratio.h"
#include "platform/foundation/XMLParser.h"
#include "src/formats/XMLDocument.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace quillan;

namespace {

void BM_XMLDocument(benchmark::State& state) {
    const auto& data = bench::generatedRSSFeed();
    for (auto _ : state) {
        std::size_t total = 0;
        auto doc = formats::XMLDocument::initWithData(data, 1);
        // Nothing checks this static cast: the feed has to have an element as its root's first
        // child, with no text or comment node before it.
        auto channel = std::static_pointer_cast<formats::XMLElement>(doc->rootElement()->childAtIndex(0));
        for (const auto& item : channel->elementsForName("item")) {
            for (const auto& field : item->children()) {
                // A node may lack a name or a value, so each is tested before its length is added.
                if (auto name = field->name()) total += name->size();
                if (auto value = field->stringValue()) total += value->size();
                // Children can be nodes other than elements; the dynamic cast gives null for
                // those, so attributes are read from elements alone.
                if (auto element = std::dynamic_pointer_cast<formats::XMLElement>(field))
                    for (const auto& attribute : element->attributes())
                        if (auto value = attribute->stringValue()) total += value->size();
            }
        }
        // Handing over the total keeps the compiler from dropping the walk as unused work.
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_XMLDocument);

void BM_BareLibxml2(benchmark::State& state) {
    const auto& data = bench::generatedRSSFeed();
    for (auto _ : state) benchmark::DoNotOptimize(bench::bareLibxml2ParseAndWalk(data));
}
BENCHMARK(BM_BareLibxml2);

} // namespace

int main(int argc, char** argv) {
    foundation::initXMLLibrary();
    // These strings must match the function names, which BENCHMARK registers as the benchmarks'
    // names.
    return bench::runWithRatio(argc, argv, "xml", "BM_XMLDocument", "BM_BareLibxml2");
}
