// Keyed-archive reader: any bytes give values, objects or an error, never a crash.
#include "platform/foundation/KeyedArchiver.h"

#include <cstdint>
#include <memory>

using namespace quillan::foundation;

namespace {

// A registered class whose decoder walks nested objects, so object entries are exercised too.
class Node : public Coding {
public:
    std::string classNameForCoder() const override { return "Node"; }
    void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeObject(Value(name), "name"); }
    std::string name;
    std::vector<std::shared_ptr<Coding>> children;
};

std::shared_ptr<Coding> decodeNode(KeyedUnarchiver& decoder) {
    auto node = std::make_shared<Node>();
    node->name = decoder.decodeObjectForKey("name").stringValue();
    node->children = decoder.decodeCodingObjectsForKey("children");
    if (auto only = decoder.decodeCodingObjectForKey("child")) node->children.push_back(only);
    return node;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool registered = (KeyedUnarchiver::registerClass("Node", decodeNode), true);
    (void)registered;
    Data bytes(data, data + size);
    Error error;
    auto decoder = KeyedUnarchiver::create(bytes, &error);
    if (!decoder) return 0;
    decoder->decodeObjectForKey("root");
    decoder->decodeIntegerForKey("count");
    decoder->decodeCodingObjectForKey("root");
    decoder->decodeCodingObjectsForKey("list");
    return 0;
}
