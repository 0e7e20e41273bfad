#include "platform/ui/web/Page.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/network/MIMEType.h"
#include "platform/script/ScriptHeap.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/web/Fetch.h"
#include "platform/ui/web/HTMLText.h"
#include "platform/ui/web/Selector.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quillan::ui::web {

namespace {

// Hidden keys: a script cannot name them.
constexpr const char* kNodeKey = DUK_HIDDEN_SYMBOL("node");
constexpr const char* kListenersKey = DUK_HIDDEN_SYMBOL("listeners");
constexpr const char* kStyleKey = DUK_HIDDEN_SYMBOL("style");
constexpr const char* kClassListKey = DUK_HIDDEN_SYMBOL("classList");
constexpr const char* kStoppedKey = DUK_HIDDEN_SYMBOL("stopped");
// Heap stash entries.
constexpr const char* kWrappers = "wrappers";
constexpr const char* kProtoNode = "protoNode";
constexpr const char* kProtoElement = "protoElement";
constexpr const char* kProtoDocument = "protoDocument";
constexpr const char* kProtoClassList = "protoClassList";
constexpr const char* kLocation = "location";
constexpr const char* kTimers = "timers";
constexpr const char* kEventProto = "eventProto";
constexpr const char* kCustomEventProto = "customEventProto";

constexpr std::size_t kTimerCost = 512;

// What a page may read of the layout it does not have: each read throws a TypeError naming it.
// (scrollTop and scrollLeft may be set: a position kept nowhere, as window.scrollTo.)
const std::initializer_list<const char*> kLayoutReads = {"offsetHeight", "offsetWidth",  "offsetTop",
                                                         "offsetLeft",   "offsetParent", "clientHeight",
                                                         "clientWidth",  "clientTop",    "clientLeft",
                                                         "scrollHeight", "scrollWidth"};

Page& pageOf(duk_context* ctx) { return *static_cast<Page*>(script::ScriptHeap::of(ctx)->owner()); }

std::string uppercase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string stringAt(duk_context* ctx, duk_idx_t index) {
    duk_size_t length = 0;
    const char* text = duk_to_lstring(ctx, index, &length);
    return std::string(text, length);
}

// The value as text, read in place (it stays on the stack while the view is used).
std::string_view viewAt(duk_context* ctx, duk_idx_t index) {
    duk_size_t length = 0;
    const char* text = duk_to_lstring(ctx, index, &length);
    return std::string_view(text, length);
}

// At most `limit` bytes of the text (ended at a character's end), "…" after when cut.
std::string cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "\u2026";
}

// Ends the code running in the page (throws the stop) when its time is up.
void askClock(duk_context* ctx) {
    if (script::ScriptHeap::of(ctx)->outOfTime()) script::ScriptHeap::throwTimeout(ctx);
}

// Counts the steps of a loop in a function a script called and asks the clock every few thousand:
// one call over a long input or a large tree ends within the entry's time.
class Pace {
public:
    explicit Pace(duk_context* ctx) : ctx_(ctx) {}
    void step(std::size_t count = 1) {
        steps_ += count;
        if (steps_ < next_) return;
        next_ = steps_ + kStepsPerCheck;
        askClock(ctx_);
    }

private:
    static constexpr std::size_t kStepsPerCheck = 4096;
    duk_context* ctx_;
    std::size_t steps_ = 0;
    std::size_t next_ = kStepsPerCheck;
};

// "a-b: c; d: e" as the properties of a style object (camel-cased names).
void fillStyle(duk_context* ctx, duk_idx_t object, std::string_view declarations) {
    object = duk_normalize_index(ctx, object);
    Pace pace(ctx);
    for (std::size_t at = 0; at <= declarations.size();) {
        pace.step();
        const std::size_t end = std::min(declarations.find(';', at), declarations.size());
        const std::string_view item = declarations.substr(at, end - at);
        at = end + 1;
        auto colon = item.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = foundation::asciiLowercase(foundation::trimWhitespaceAndNewlines(item.substr(0, colon)));
        std::string value = foundation::trimWhitespaceAndNewlines(item.substr(colon + 1));
        if (name.empty()) continue;
        std::string camel;
        bool upper = false;
        for (char c : name) {
            if (c == '-') {
                upper = !camel.empty();
                continue;
            }
            camel += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            upper = false;
        }
        // Defined, not set: no setter of the page's runs, so the declarations read stay as they are.
        duk_push_lstring(ctx, camel.data(), camel.size());
        duk_push_lstring(ctx, value.data(), value.size());
        duk_def_prop(ctx, object,
                     DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_ENUMERABLE |
                         DUK_DEFPROP_SET_CONFIGURABLE);
    }
}

// application/x-www-form-urlencoded, added to `out`; false as soon as `out` passes `limit` bytes.
bool formEncode(std::string& out, std::string_view text, std::size_t limit) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (out.size() > limit) return false;
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out.size() <= limit;
}

std::string typeOf(const Node& node) {
    const std::string* type = node.attribute("type");
    return type ? foundation::asciiLowercase(foundation::trimWhitespaceAndNewlines(*type)) : std::string();
}

bool isSubmitControl(const Node& node) {
    if (!node.isElement()) return false;
    const std::string t = typeOf(node);
    if (node.name == "button") return t.empty() || t == "submit";
    if (node.name == "input") return t == "submit" || t == "image";
    return false;
}

// An element one types text into.
bool isTextControl(const Node& node) {
    if (node.isElement("textarea")) return true;
    if (!node.isElement("input")) return false;
    const std::string t = typeOf(node);
    return t.empty() || t == "text" || t == "search" || t == "email" || t == "url" || t == "tel" || t == "password" ||
           t == "number";
}

// The options of a select, in order.
std::vector<Node*> optionsOf(const Document& doc, const Node& select) { return doc.elementsByTagName(&select, "option"); }

// An option's value: its value attribute, else all the text under it (built as `grow` allows).
std::optional<std::string> optionValue(const Document& doc, const Node& option, const Document::Grow& grow) {
    const std::string* v = option.attribute("value");
    return v ? *v : doc.textContent(&option, grow);
}

// The selected option of a select: the first marked selected, else the first option; none when
// it has no options or a script chose a value none of them has.
Node* selectedOption(const Document& doc, const Node& select) {
    if (select.noSelection) return nullptr;
    Node* first = nullptr;
    for (Node* option : optionsOf(doc, select)) {
        if (option->attribute("selected")) return option;
        if (!first) first = option;
    }
    return first;
}

bool isRunnableScriptType(const Node& script) {
    const std::string* type = script.attribute("type");
    if (!type) return true;
    const std::string t = foundation::asciiLowercase(foundation::trimWhitespaceAndNewlines(*type));
    return t.empty() || t == "text/javascript" || t == "application/javascript" || t == "text/ecmascript" ||
           t == "application/ecmascript" || t == "application/x-javascript" || t == "text/jscript";
}

std::string schemeBeforeColon(const std::string& url) {
    auto colon = url.find(':');
    return colon == std::string::npos ? "" : foundation::asciiLowercase(url.substr(0, colon));
}

// An address in its parts: everything before the path, the path, the query ("?…") and the
// fragment ("#…").
struct AddressParts {
    std::string head, path, query, fragment;
    explicit AddressParts(const std::string& url) {
        std::string rest = url;
        if (auto hash = rest.find('#'); hash != std::string::npos) {
            fragment = rest.substr(hash);
            rest.resize(hash);
        }
        if (auto question = rest.find('?'); question != std::string::npos) {
            query = rest.substr(question);
            rest.resize(question);
        }
        std::size_t pathAt = 0;
        if (auto authority = rest.find("://"); authority != std::string::npos) {
            pathAt = rest.find('/', authority + 3);
            if (pathAt == std::string::npos) pathAt = rest.size();
        } else if (auto colon = rest.find(':'); colon != std::string::npos) {
            pathAt = colon + 1;
        }
        head = rest.substr(0, pathAt);
        path = rest.substr(pathAt);
    }
    std::string joined() const { return head + path + query + fragment; }
};

// Scripts as this engine compiled them, by their text and file name: a page loaded again (a
// module's page, an ad shown afresh) loads its scripts' bytecode instead of compiling them anew.
// Only bytecode the engine made itself from the very same text is ever loaded. The last few are
// kept, within a few MiB. Main thread only.
class CompiledScripts {
public:
    static constexpr std::size_t kMaximumEntries = 32;
    static constexpr std::size_t kMaximumBytes = 4u << 20;
    static constexpr std::size_t kMaximumSource = 256u << 10;

    bool keeps(const std::string& source) const { return source.size() <= kMaximumSource; }
    const std::string* find(const std::string& fileName, const std::string& source) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->source.size() == source.size() && it->fileName == fileName && it->source == source) {
                entries_.splice(entries_.begin(), entries_, it);
                return &entries_.front().bytecode;
            }
        return nullptr;
    }
    void add(std::string fileName, std::string source, std::string bytecode) {
        bytes_ += fileName.size() + source.size() + bytecode.size();
        entries_.push_front(Entry{std::move(fileName), std::move(source), std::move(bytecode)});
        while (entries_.size() > 1 && (entries_.size() > kMaximumEntries || bytes_ > kMaximumBytes)) {
            const Entry& last = entries_.back();
            bytes_ -= last.fileName.size() + last.source.size() + last.bytecode.size();
            entries_.pop_back();
        }
    }

private:
    struct Entry {
        std::string fileName, source, bytecode;
    };
    std::list<Entry> entries_; // the most recently used first
    std::size_t bytes_ = 0;
};

CompiledScripts& compiledScripts() {
    static CompiledScripts scripts;
    return scripts;
}

} // namespace

// The functions scripts call, and how nodes become script objects. Every function a script calls
// asks the clock first (through page()): a loop of calls into us, each short, would otherwise run
// past the entry's time between the engine's own checks. One that goes over its input or the tree
// asks it as it goes (Pace), and what it builds from its input counts against the page's memory
// cap while it runs (Held): one call ends within the entry's time and the page's memory.
struct Bindings {
    enum NodeProperty {
        NodeTypeProp,
        NodeName,
        ParentNode,
        ChildNodes,
        FirstChild,
        LastChild,
        NextSibling,
        PreviousSibling,
        TextContent,
        NodeValue,
        Id,
        TagName,
        InnerHTML,
        Style,
        ValueProp,
        Title,
        Body,
        Head,
        DocumentElement,
        ReadyState,
        DocumentLocation,
        ClassName,
        ClassList,
        InnerText,
        Href,
        Src,
        Checked,
        Selected,
        SelectedIndex,
    };
    enum LocationProperty { LocationHref, Protocol, Host, Hostname, Port, Pathname, Search, Hash };
    enum ClassListProperty { ClassListLength, ClassListValue };

    // The page of a function a script called; throws the stop when its time is up.
    static Page& page(duk_context* ctx) {
        askClock(ctx);
        return pageOf(ctx);
    }

    // ---- Nodes and their objects ----

    static Node* nodeOf(duk_context* ctx, duk_idx_t index) {
        if (!duk_is_object(ctx, index)) return nullptr;
        duk_get_prop_string(ctx, index, kNodeKey);
        Node* node = nullptr;
        if (duk_is_number(ctx, -1)) {
            const double i = duk_get_number(ctx, -1);
            if (i >= 0 && i < 4294967295.0) node = pageOf(ctx).document_->node(static_cast<std::uint32_t>(i));
        }
        duk_pop(ctx);
        return node;
    }

    static Node* requireNode(duk_context* ctx, duk_idx_t index) {
        Node* node = nodeOf(ctx, index);
        if (!node) (void)duk_type_error(ctx, "not a node");
        return node;
    }

    static Node* thisNode(duk_context* ctx) {
        duk_push_this(ctx);
        Node* node = requireNode(ctx, -1);
        duk_pop(ctx);
        return node;
    }

    static void pushStash(duk_context* ctx, const char* key) {
        duk_push_heap_stash(ctx);
        duk_get_prop_string(ctx, -1, key);
        duk_remove(ctx, -2);
    }

    // The node's one object, made (and the node kept for the page's life) on first use.
    static void pushNode(duk_context* ctx, Node* node) {
        if (!node) {
            duk_push_null(ctx);
            return;
        }
        pushStash(ctx, kWrappers);
        if (duk_get_prop_index(ctx, -1, node->index)) {
            duk_remove(ctx, -2);
            return;
        }
        duk_pop(ctx);
        duk_push_object(ctx);
        pushStash(ctx, node->type == NodeType::Element    ? kProtoElement
                       : node->type == NodeType::Document ? kProtoDocument
                                                          : kProtoNode);
        duk_set_prototype(ctx, -2);
        duk_push_uint(ctx, node->index);
        duk_put_prop_string(ctx, -2, kNodeKey);
        duk_dup(ctx, -1);
        duk_put_prop_index(ctx, -3, node->index);
        duk_remove(ctx, -2);
        node->pinned = true;
    }

    static void pushNodes(duk_context* ctx, const std::vector<Node*>& nodes) {
        duk_push_array(ctx);
        duk_uarridx_t i = 0;
        for (Node* n : nodes) {
            // Hundreds of thousands of objects may be made here: the clock is asked as it goes.
            if ((i & 1023) == 1023) page(ctx);
            pushNode(ctx, n);
            duk_put_prop_index(ctx, -2, i++);
        }
    }

    static void pushString(duk_context* ctx, std::string_view text) { duk_push_lstring(ctx, text.data(), text.size()); }

    // A change the document refused: the time ran out during it (the stop), or the memory did.
    static void refused(duk_context* ctx) {
        askClock(ctx);
        (void)duk_range_error(ctx, "out of memory");
    }

    // Memory a function a script called builds from its input, held outside the heap while the
    // call runs: it counts against the page's cap (a refusal ends the call as out of memory, and
    // the entry stops the page for it) and is given back when the call ends.
    class Held {
    public:
        explicit Held(duk_context* ctx) : ctx_(ctx), heap_(script::ScriptHeap::of(ctx)) {}
        ~Held() { heap_->release(bytes_); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        void take(std::size_t bytes) {
            if (!heap_->reserve(bytes)) refused(ctx_);
            bytes_ += bytes;
        }
        // For a string the document builds for the call: false (and the heap marked refused) once
        // it would pass the cap.
        Document::Grow grow() {
            return [this](std::size_t bytes) {
                if (!heap_->reserve(bytes)) return false;
                bytes_ += bytes;
                return true;
            };
        }

    private:
        duk_context* ctx_;
        script::ScriptHeap* heap_;
        std::size_t bytes_ = 0;
    };
    // What a word held in a list and a hash set takes: its view (twice, for the list's slack) and
    // its entry in the set with its bucket and the allocator's header.
    static constexpr std::size_t kWordBytes = 2 * sizeof(std::string_view) + 64;

    // The blank-separated words of `text` in order, each once (the first of each), in views of it.
    // `pace` counts the words read.
    struct Words {
        std::vector<std::string_view> list;
        std::unordered_set<std::string_view> set;

        Words(std::string_view text, Held& held, Pace& pace) {
            for (std::size_t at = 0;;) {
                const std::string_view word = nextWord(text, at);
                if (word.empty()) break;
                pace.step();
                add(word, held);
            }
        }
        void add(std::string_view word, Held& held) {
            if (set.contains(word)) return;
            held.take(kWordBytes);
            set.insert(word);
            list.push_back(word);
        }
        std::string joined(Held& held) const {
            std::size_t length = 0;
            for (std::string_view w : list) length += w.size() + 1;
            held.take(length);
            std::string out;
            out.reserve(length);
            for (std::string_view w : list) {
                if (!out.empty()) out += ' ';
                out += w;
            }
            return out;
        }
    };

    // A string the document builds from its tree for this call (its text, its markup), pushed: it
    // counts against the page's cap as it grows, beside the copy the heap then makes of it, and its
    // building asks the clock; the call ends at either limit.
    template <class Build>
    static void pushBuilt(duk_context* ctx, Build build) {
        Held held(ctx);
        const std::optional<std::string> text = build(held.grow());
        if (!text) refused(ctx);
        pushString(ctx, *text);
    }

    // The page goes where the first argument says (relative to the page).
    static void goTo(duk_context* ctx, WebViewNavigationType type = WebViewNavigationType::Other, bool replace = false) {
        Page& p = pageOf(ctx);
        const std::string_view link = viewAt(ctx, 0);
        if (!p.admitAddress(link.size())) return;
        p.navigate(WebRequest(p.resolve(std::string(link))), type, replace);
    }

    // ---- Node properties ----

    static duk_ret_t nodeGet(duk_context* ctx) {
        Page& p = page(ctx);
        Document& doc = *p.document_;
        const int property = propertyNamed(ctx, 0, nodeNames());
        Node* n = thisNode(ctx);
        switch (property) {
        case NodeTypeProp: duk_push_int(ctx, static_cast<int>(n->type)); break;
        case NodeName:
            pushString(ctx, n->type == NodeType::Element    ? uppercase(n->name)
                            : n->type == NodeType::Text     ? std::string("#text")
                            : n->type == NodeType::Comment  ? std::string("#comment")
                            : n->type == NodeType::Document ? std::string("#document")
                                                            : n->name);
            break;
        case ParentNode: pushNode(ctx, n->parent); break;
        case ChildNodes: pushNodes(ctx, Document::childNodes(n)); break;
        case FirstChild: pushNode(ctx, n->first); break;
        case LastChild: pushNode(ctx, n->last); break;
        case NextSibling: pushNode(ctx, n->next); break;
        case PreviousSibling: pushNode(ctx, n->prev); break;
        case TextContent:
            if (n->type == NodeType::Document || n->type == NodeType::DocumentType) duk_push_null(ctx);
            else pushBuilt(ctx, [&](const Document::Grow& grow) { return doc.textContent(n, grow); });
            break;
        case NodeValue:
            if (n->type == NodeType::Text || n->type == NodeType::Comment) pushString(ctx, n->data);
            else duk_push_null(ctx);
            break;
        case Id: {
            const std::string* id = n->attribute("id");
            pushString(ctx, id ? *id : "");
            break;
        }
        case TagName: pushString(ctx, uppercase(n->name)); break;
        case InnerHTML: pushBuilt(ctx, [&](const Document::Grow& grow) { return doc.innerHTML(n, grow); }); break;
        case Style:
            duk_push_this(ctx);
            if (!duk_get_prop_string(ctx, -1, kStyleKey)) {
                duk_pop(ctx);
                duk_push_object(ctx);
                if (const std::string* style = n->attribute("style")) fillStyle(ctx, -1, *style);
                duk_dup(ctx, -1);
                duk_put_prop_string(ctx, -3, kStyleKey);
            }
            break;
        case ValueProp:
            if (n->isElement("textarea")) {
                pushBuilt(ctx, [&](const Document::Grow& grow) { return doc.textContent(n, grow); });
            } else if (n->isElement("select")) {
                Node* option = selectedOption(doc, *n);
                if (option) pushBuilt(ctx, [&](const Document::Grow& grow) { return optionValue(doc, *option, grow); });
                else pushString(ctx, "");
            } else if (n->isElement("option")) {
                pushBuilt(ctx, [&](const Document::Grow& grow) { return optionValue(doc, *n, grow); });
            } else {
                const std::string* v = n->attribute("value");
                pushString(ctx, v ? *v : "");
            }
            break;
        case Title: pushBuilt(ctx, [&](const Document::Grow& grow) { return doc.title(grow); }); break;
        case Body: pushNode(ctx, doc.body()); break;
        case Head: pushNode(ctx, doc.head()); break;
        case DocumentElement: pushNode(ctx, doc.documentElement()); break;
        case ReadyState: pushString(ctx, p.readyState_); break;
        case DocumentLocation: pushStash(ctx, kLocation); break;
        case ClassName: {
            const std::string* classes = n->attribute("class");
            pushString(ctx, classes ? *classes : "");
            break;
        }
        case ClassList:
            duk_push_this(ctx);
            if (!duk_get_prop_string(ctx, -1, kClassListKey)) {
                duk_pop(ctx);
                duk_push_object(ctx);
                pushStash(ctx, kProtoClassList);
                duk_set_prototype(ctx, -2);
                duk_push_uint(ctx, n->index);
                duk_put_prop_string(ctx, -2, kNodeKey);
                duk_dup(ctx, -1);
                duk_put_prop_string(ctx, -3, kClassListKey);
            }
            break;
        case InnerText:
            pushBuilt(ctx, [&](const Document::Grow& grow) {
                return doc.innerText(n, [ctx](const Node& e) { return e.pinned && styleSaysHidden(ctx, e.index); }, grow);
            });
            break;
        case Href:
        case Src: {
            const std::string* link = n->attribute(property == Href ? "href" : "src");
            pushString(ctx, link ? p.resolve(foundation::trimWhitespaceAndNewlines(*link)) : "");
            break;
        }
        case Checked: duk_push_boolean(ctx, n->attribute("checked") != nullptr); break;
        case Selected: {
            Node* select = n->parent;
            while (select && !select->isElement("select")) select = select->parent;
            duk_push_boolean(ctx, select ? selectedOption(doc, *select) == n : n->attribute("selected") != nullptr);
            break;
        }
        case SelectedIndex: {
            Node* chosen = selectedOption(doc, *n);
            int index = -1, i = 0;
            for (Node* option : optionsOf(doc, *n)) {
                if (option == chosen) index = i;
                ++i;
            }
            duk_push_int(ctx, index);
            break;
        }
        default: duk_push_undefined(ctx);
        }
        return 1;
    }

    // A select's choice: `chosen` (null: none) becomes its one selected option.
    static void choose(Document& doc, Node& select, Node* chosen) {
        for (Node* option : optionsOf(doc, select))
            if (option != chosen) doc.removeAttribute(option, "selected");
        select.noSelection = chosen == nullptr;
    }

    static duk_ret_t nodeSet(duk_context* ctx) {
        Page& p = page(ctx);
        Document& doc = *p.document_;
        const int magic = propertyNamed(ctx, 1, nodeNames());
        Node* n = thisNode(ctx);
        switch (magic) {
        case TextContent:
        case NodeValue:
            if (n->type == NodeType::Document || n->type == NodeType::DocumentType) break;
            if (magic == NodeValue && n->isElement()) break;
            if (!doc.setTextContent(n, duk_is_null_or_undefined(ctx, 0) ? std::string_view() : viewAt(ctx, 0)))
                refused(ctx);
            break;
        case Id:
            if (!doc.setAttribute(n, "id", viewAt(ctx, 0))) refused(ctx);
            break;
        case InnerHTML:
            if (!doc.setInnerHTML(n, duk_is_null_or_undefined(ctx, 0) ? std::string_view() : viewAt(ctx, 0))) {
                // Markup the parser would take far longer than its length to read stops the page.
                if (doc.parseEnd() == Document::ParseEnd::Refused) p.stop(doc.refusal());
                refused(ctx);
            }
            break;
        case ValueProp:
            if (n->isElement("textarea")) {
                if (!doc.setTextContent(n, viewAt(ctx, 0))) refused(ctx);
            } else if (n->isElement("select")) {
                // The option of that value, else none.
                const std::string_view value = viewAt(ctx, 0);
                Node* chosen = nullptr;
                // An option's text is all the text under it: options a script put inside options
                // make the work grow faster than the tree, so the clock is asked at each.
                for (Node* option : optionsOf(doc, *n)) {
                    askClock(ctx);
                    Held held(ctx);
                    const std::optional<std::string> optionText = optionValue(doc, *option, held.grow());
                    if (!optionText) refused(ctx);
                    if (*optionText == value) {
                        chosen = option;
                        break;
                    }
                }
                if (chosen && !doc.setAttribute(chosen, "selected", "selected")) refused(ctx);
                choose(doc, *n, chosen);
            } else if (!doc.setAttribute(n, "value", viewAt(ctx, 0))) {
                refused(ctx);
            }
            break;
        case Title:
            if (!doc.setTitle(viewAt(ctx, 0))) refused(ctx);
            break;
        case DocumentLocation: goTo(ctx); break;
        case ClassName:
            if (!n->isElement()) break;
            if (!doc.setAttribute(n, "class", viewAt(ctx, 0))) refused(ctx);
            break;
        case InnerText:
            if (!n->isElement()) break;
            if (!doc.setInnerText(n, duk_is_null_or_undefined(ctx, 0) ? std::string_view() : viewAt(ctx, 0)))
                refused(ctx);
            break;
        case Href:
        case Src:
            if (!doc.setAttribute(n, magic == Href ? "href" : "src", viewAt(ctx, 0))) refused(ctx);
            break;
        case Checked: {
            const bool on = duk_to_boolean(ctx, 0);
            if (!on) {
                doc.removeAttribute(n, "checked");
                break;
            }
            if (!doc.setAttribute(n, "checked", "checked")) refused(ctx);
            // One radio button of a group is checked: the others of its form are not.
            const std::string* name = n->attribute("name");
            if (typeOf(*n) != "radio" || !name || name->empty()) break;
            Node* form = n->parent;
            while (form && !form->isElement("form")) form = form->parent;
            // The group is in the form, or outside every form: a form inside it (a script may make
            // one) holds a group of its own and is passed over whole.
            const Node* scope = form ? form : doc.root();
            Pace pace(ctx);
            for (Node* other = scope->first; other;) {
                pace.step();
                const bool passOver = other->isElement("form");
                if (!passOver && other != n && other->isElement("input") && typeOf(*other) == "radio")
                    if (const std::string* otherName = other->attribute("name"); otherName && *otherName == *name)
                        doc.removeAttribute(other, "checked");
                if (!passOver && other->first) {
                    other = other->first;
                    continue;
                }
                while (other != scope && !other->next) other = other->parent;
                other = other != scope ? other->next : nullptr;
            }
            break;
        }
        case Selected: {
            Node* select = n->parent;
            while (select && !select->isElement("select")) select = select->parent;
            if (!duk_to_boolean(ctx, 0)) {
                doc.removeAttribute(n, "selected");
                if (select && !select->attribute("multiple")) {
                    // None left marked: the select falls back to its first option.
                    select->noSelection = false;
                }
                break;
            }
            if (!doc.setAttribute(n, "selected", "selected")) refused(ctx);
            if (select && !select->attribute("multiple")) choose(doc, *select, n);
            break;
        }
        case SelectedIndex: {
            const double index = duk_to_number(ctx, 0);
            Node* chosen = nullptr;
            if (index >= 0) {
                auto options = optionsOf(doc, *n);
                if (index < static_cast<double>(options.size())) chosen = options[static_cast<std::size_t>(index)];
            }
            if (chosen && !doc.setAttribute(chosen, "selected", "selected")) refused(ctx);
            choose(doc, *n, chosen);
            break;
        }
        default: break; // read-only: the assignment is ignored
        }
        return 0;
    }

    // A read of the layout the engine does not make: an error that names it, not a wrong value.
    static duk_ret_t layoutRead(duk_context* ctx) {
        page(ctx);
        return duk_type_error(ctx, "%s is not supported: the page engine lays nothing out", duk_safe_to_string(ctx, 0));
    }

    // The view scrolls nothing: a position set is kept nowhere (as window.scrollTo).
    static duk_ret_t layoutWrite(duk_context* ctx) {
        page(ctx);
        return 0;
    }

    static duk_ret_t unsupported(duk_context* ctx) {
        page(ctx);
        static const char* const names[] = {"getComputedStyle", "getBoundingClientRect", "getClientRects"};
        return duk_type_error(ctx, "%s is not supported: the page engine lays nothing out and has no styles",
                              names[duk_get_current_magic(ctx)]);
    }

    // ---- Node methods ----

    // appendChild (magic 0) and removeChild (1): the child back.
    static duk_ret_t changeChild(duk_context* ctx) {
        Page& p = page(ctx);
        Node* parent = thisNode(ctx);
        Node* child = requireNode(ctx, 0);
        Document& doc = *p.document_;
        if (duk_get_current_magic(ctx) == 0 ? !doc.appendChild(parent, child) : !doc.removeChild(parent, child))
            return duk_error(ctx, DUK_ERR_ERROR, duk_get_current_magic(ctx) == 0
                                                     ? "HierarchyRequestError: the node cannot be inserted here"
                                                     : "NotFoundError: the node is not a child of this node");
        duk_dup(ctx, 0);
        return 1;
    }

    static duk_ret_t getAttribute(duk_context* ctx) {
        page(ctx);
        Node* n = thisNode(ctx);
        const std::string* value = n->attribute(foundation::asciiLowercase(stringAt(ctx, 0)));
        if (value) pushString(ctx, *value);
        else duk_push_null(ctx);
        return 1;
    }

    static duk_ret_t hasAttribute(duk_context* ctx) {
        page(ctx);
        duk_push_boolean(ctx, thisNode(ctx)->attribute(foundation::asciiLowercase(stringAt(ctx, 0))) != nullptr);
        return 1;
    }

    static duk_ret_t setAttribute(duk_context* ctx) {
        Page& p = page(ctx);
        Node* n = thisNode(ctx);
        const std::string name = stringAt(ctx, 0);
        if (name.empty()) return duk_error(ctx, DUK_ERR_ERROR, "InvalidCharacterError: an empty attribute name");
        if (!p.document_->setAttribute(n, name, viewAt(ctx, 1))) refused(ctx);
        // A style set this way replaces what the style object held.
        if (foundation::asciiLowercase(name) == "style") {
            duk_push_this(ctx);
            duk_del_prop_string(ctx, -1, kStyleKey);
            duk_pop(ctx);
        }
        return 0;
    }

    static duk_ret_t removeAttribute(duk_context* ctx) {
        Page& p = page(ctx);
        p.document_->removeAttribute(thisNode(ctx), stringAt(ctx, 0));
        return 0;
    }

    static duk_ret_t getElementsByTagName(duk_context* ctx) {
        Page& p = page(ctx);
        Node* n = thisNode(ctx);
        pushNodes(ctx, p.document_->elementsByTagName(n, stringAt(ctx, 0)));
        return 1;
    }

    static duk_ret_t getElementsByClassName(duk_context* ctx) {
        page(ctx);
        Node* within = thisNode(ctx);
        Held held(ctx);
        Pace pace(ctx);
        // Each name once, numbered; an element matches when its class words hold every number.
        std::unordered_map<std::string_view, std::size_t> numbers;
        const std::string_view text = viewAt(ctx, 0);
        for (std::size_t at = 0;;) {
            const std::string_view name = nextWord(text, at);
            if (name.empty()) break;
            pace.step();
            if (numbers.contains(name)) continue;
            held.take(kWordBytes + sizeof(std::size_t));
            numbers.emplace(name, numbers.size());
        }
        // The element (counted from 1) that last had each name: a word said twice counts once.
        std::vector<std::size_t> seenIn(numbers.size(), 0);
        std::size_t element = 0;
        std::vector<Node*> found;
        if (!numbers.empty())
            Document::forEachDescendant(within, [&](Node* n) {
                pace.step();
                if (!n->isElement()) return;
                const std::string* classes = n->attribute("class");
                if (!classes) return;
                ++element;
                std::size_t matched = 0;
                for (std::size_t at = 0;;) {
                    const std::string_view word = nextWord(*classes, at);
                    if (word.empty()) break;
                    pace.step();
                    auto it = numbers.find(word);
                    if (it == numbers.end() || seenIn[it->second] == element) continue;
                    seenIn[it->second] = element;
                    ++matched;
                }
                if (matched == numbers.size()) found.push_back(n);
            });
        pushNodes(ctx, found);
        return 1;
    }

    // querySelector (magic 0) and querySelectorAll (1).
    static duk_ret_t querySelector(duk_context* ctx) {
        page(ctx);
        Node* within = thisNode(ctx);
        const std::string_view text = viewAt(ctx, 0);
        // The selector's memory counts against the page's cap while it lives, and its reading and
        // matching ask the clock as they go.
        script::ScriptHeap* heap = script::ScriptHeap::of(ctx);
        bool full = false;
        Selector::Budget budget{[heap, &full](std::size_t bytes) {
                                    full = !heap->reserve(bytes);
                                    return !full;
                                },
                                [heap](std::size_t bytes) { heap->release(bytes); }, [ctx] { askClock(ctx); }};
        std::string why;
        auto selector = Selector::parse(text, &why, std::move(budget));
        if (!selector) {
            if (full) refused(ctx);
            return duk_syntax_error(ctx, "'%s' is not a selector the page engine supports: %s",
                                    cut(text, 200).c_str(), why.c_str());
        }
        const bool all = duk_get_current_magic(ctx) == 1;
        std::vector<Node*> found;
        // The walk asks the clock as it goes; matching an element asks it through the selector's
        // checkpoint as its own work grows.
        Pace pace(ctx);
        std::size_t steps = 0;
        const Node* n = within->first;
        while (n) {
            pace.step();
            if (n->isElement() && selector->matches(*n, steps)) {
                found.push_back(const_cast<Node*>(n));
                if (!all) break;
            }
            if (n->first) {
                n = n->first;
                continue;
            }
            while (n && n != within && !n->next) n = n->parent;
            n = (n && n != within) ? n->next : nullptr;
        }
        if (all) pushNodes(ctx, found);
        else pushNode(ctx, found.empty() ? nullptr : found.front());
        return 1;
    }

    static duk_ret_t getElementById(duk_context* ctx) {
        Page& p = page(ctx);
        pushNode(ctx, p.document_->elementById(stringAt(ctx, 0)));
        return 1;
    }

    static duk_ret_t createElement(duk_context* ctx) {
        Page& p = page(ctx);
        const std::string name = stringAt(ctx, 0);
        if (name.empty() || name.find_first_of(" \t\n\r\f<>/=\"'") != std::string::npos)
            return duk_error(ctx, DUK_ERR_ERROR, "InvalidCharacterError: not a tag name");
        Node* n = p.document_->createElement(name);
        if (!n) refused(ctx);
        pushNode(ctx, n);
        return 1;
    }

    static duk_ret_t createTextNode(duk_context* ctx) {
        Page& p = page(ctx);
        Node* n = p.document_->createTextNode(viewAt(ctx, 0));
        if (!n) refused(ctx);
        pushNode(ctx, n);
        return 1;
    }

    static duk_ret_t click(duk_context* ctx) {
        Page& p = page(ctx);
        p.dispatchClick(ctx, thisNode(ctx));
        return 0;
    }

    static duk_ret_t submit(duk_context* ctx) {
        Page& p = page(ctx);
        Node* n = thisNode(ctx);
        if (n->isElement("form")) p.submitForm(ctx, n, nullptr);
        return 0;
    }

    // ---- Class lists ----

    static Node* classListNode(duk_context* ctx) {
        duk_push_this(ctx);
        Node* node = requireNode(ctx, -1);
        duk_pop(ctx);
        if (!node->isElement()) (void)duk_type_error(ctx, "not an element's class list");
        return node;
    }

    // A token the list may hold: not empty, no blanks. A view of the argument, which stays on the
    // stack.
    static std::string_view token(duk_context* ctx, duk_idx_t index) {
        const std::string_view t = viewAt(ctx, index);
        if (t.empty()) (void)duk_syntax_error(ctx, "SyntaxError: an empty class name");
        if (std::any_of(t.begin(), t.end(), isBlank))
            (void)duk_error(ctx, DUK_ERR_ERROR, "InvalidCharacterError: a class name with a blank");
        return t;
    }

    static void writeClasses(duk_context* ctx, Node* node, const Words& words, Held& held) {
        if (!pageOf(ctx).document_->setAttribute(node, "class", words.joined(held))) refused(ctx);
    }

    static std::string_view classesOf(const Node& node) {
        const std::string* classes = node.attribute("class");
        return classes ? std::string_view(*classes) : std::string_view();
    }

    // add (magic 0), remove (1), toggle (2), contains (3), item (4). The list is the class
    // attribute's words, each once, in the order they first come; a change writes it back so.
    static duk_ret_t classListCall(duk_context* ctx) {
        page(ctx);
        Node* node = classListNode(ctx);
        const duk_idx_t count = duk_get_top(ctx);
        Held held(ctx);
        Pace pace(ctx);
        // Each argument is read before the words (reading one may run the page's code): the words
        // are views of the class attribute, which nothing may change while they are held.
        switch (duk_get_current_magic(ctx)) {
        case 0:
        case 1: {
            for (duk_idx_t i = 0; i < count; ++i) {
                pace.step();
                (void)token(ctx, i);
            }
            Words words(classesOf(*node), held, pace);
            if (duk_get_current_magic(ctx) == 0) {
                for (duk_idx_t i = 0; i < count; ++i) {
                    pace.step();
                    words.add(viewAt(ctx, i), held);
                }
            } else {
                std::unordered_set<std::string_view> gone;
                for (duk_idx_t i = 0; i < count; ++i) {
                    pace.step();
                    held.take(kWordBytes);
                    gone.insert(viewAt(ctx, i));
                }
                std::erase_if(words.list, [&](std::string_view w) { return gone.contains(w); });
            }
            writeClasses(ctx, node, words, held);
            return 0;
        }
        case 2: {
            const std::string_view t = token(ctx, 0);
            const bool has = hasWord(classesOf(*node), t);
            const bool want = count > 1 && !duk_is_undefined(ctx, 1) ? duk_to_boolean(ctx, 1) : !has;
            if (want != has) {
                Words words(classesOf(*node), held, pace);
                if (want) words.add(t, held);
                else std::erase(words.list, t);
                writeClasses(ctx, node, words, held);
            }
            duk_push_boolean(ctx, want);
            return 1;
        }
        case 3: {
            const std::string_view t = viewAt(ctx, 0);
            duk_push_boolean(ctx, hasWord(classesOf(*node), t));
            return 1;
        }
        case 4: {
            const double i = duk_to_number(ctx, 0);
            const Words words(classesOf(*node), held, pace);
            if (i >= 0 && i < static_cast<double>(words.list.size()))
                pushString(ctx, words.list[static_cast<std::size_t>(i)]);
            else duk_push_null(ctx);
            return 1;
        }
        }
        return 0;
    }

    static duk_ret_t classListGet(duk_context* ctx) {
        page(ctx);
        Node* node = classListNode(ctx);
        if (propertyNamed(ctx, 0, classListNames()) == ClassListLength) {
            Held held(ctx);
            Pace pace(ctx);
            duk_push_uint(ctx, static_cast<duk_uint_t>(Words(classesOf(*node), held, pace).list.size()));
        } else {
            pushString(ctx, classesOf(*node));
        }
        return 1;
    }

    static duk_ret_t classListToString(duk_context* ctx) {
        page(ctx);
        const std::string* classes = classListNode(ctx)->attribute("class");
        pushString(ctx, classes ? *classes : "");
        return 1;
    }

    static duk_ret_t classListSet(duk_context* ctx) {
        page(ctx);
        Node* node = classListNode(ctx);
        if (propertyNamed(ctx, 1, classListNames()) == ClassListValue &&
            !pageOf(ctx).document_->setAttribute(node, "class", viewAt(ctx, 0)))
            refused(ctx);
        return 0;
    }

    // ---- Events ----

    // The listeners object of the node's object (or of the window, for the global object).
    static void pushListeners(duk_context* ctx, duk_idx_t target, bool create) {
        target = duk_normalize_index(ctx, target);
        if (duk_get_prop_string(ctx, target, kListenersKey) || !create) return;
        duk_pop(ctx);
        duk_push_object(ctx);
        duk_dup(ctx, -1);
        duk_put_prop_string(ctx, target, kListenersKey);
    }

    static void pushTarget(duk_context* ctx) {
        duk_push_this(ctx);
        if (!duk_is_object(ctx, -1)) {
            duk_pop(ctx);
            duk_push_global_object(ctx);
        }
    }

    static duk_ret_t addEventListener(duk_context* ctx) {
        page(ctx);
        if (!duk_is_callable(ctx, 1)) return 0;
        const std::string type = stringAt(ctx, 0);
        pushTarget(ctx);
        pushListeners(ctx, -1, true);
        if (!duk_get_prop_lstring(ctx, -1, type.data(), type.size())) {
            duk_pop(ctx);
            duk_push_array(ctx);
            duk_dup(ctx, -1);
            duk_put_prop_lstring(ctx, -3, type.data(), type.size());
        }
        const duk_size_t count = duk_get_length(ctx, -1);
        for (duk_size_t i = 0; i < count; ++i) {
            duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(i));
            const bool same = duk_strict_equals(ctx, -1, 1);
            duk_pop(ctx);
            if (same) return 0;
        }
        duk_dup(ctx, 1);
        duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(count));
        return 0;
    }

    static duk_ret_t removeEventListener(duk_context* ctx) {
        page(ctx);
        const std::string type = stringAt(ctx, 0);
        pushTarget(ctx);
        pushListeners(ctx, -1, false);
        if (!duk_is_object(ctx, -1) || !duk_get_prop_lstring(ctx, -1, type.data(), type.size())) return 0;
        const duk_size_t count = duk_get_length(ctx, -1);
        duk_push_array(ctx);
        duk_uarridx_t kept = 0;
        for (duk_size_t i = 0; i < count; ++i) {
            duk_get_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
            if (duk_strict_equals(ctx, -1, 1)) duk_pop(ctx);
            else duk_put_prop_index(ctx, -2, kept++);
        }
        duk_put_prop_lstring(ctx, -3, type.data(), type.size());
        return 0;
    }

    static duk_ret_t preventDefault(duk_context* ctx) {
        page(ctx);
        duk_push_this(ctx);
        duk_get_prop_string(ctx, -1, "cancelable");
        const bool cancelable = duk_to_boolean(ctx, -1);
        duk_pop(ctx);
        if (cancelable) {
            duk_push_true(ctx);
            duk_put_prop_string(ctx, -2, "defaultPrevented");
        }
        return 0;
    }

    static duk_ret_t stopPropagation(duk_context* ctx) {
        page(ctx);
        duk_push_this(ctx);
        if (duk_is_object(ctx, -1)) {
            duk_push_true(ctx);
            duk_put_prop_string(ctx, -2, kStoppedKey);
        }
        return 0;
    }

    // The fields of a fresh event on the object at `event`.
    static void fillEvent(duk_context* ctx, duk_idx_t event, const std::string& type, bool bubbles, bool cancelable) {
        event = duk_normalize_index(ctx, event);
        pushString(ctx, type);
        duk_put_prop_string(ctx, event, "type");
        duk_push_boolean(ctx, bubbles);
        duk_put_prop_string(ctx, event, "bubbles");
        duk_push_boolean(ctx, cancelable);
        duk_put_prop_string(ctx, event, "cancelable");
        duk_push_false(ctx);
        duk_put_prop_string(ctx, event, "defaultPrevented");
        duk_push_null(ctx);
        duk_put_prop_string(ctx, event, "target");
        duk_push_null(ctx);
        duk_put_prop_string(ctx, event, "currentTarget");
    }

    // A new event: pushed, with the event prototype.
    static duk_idx_t pushEvent(duk_context* ctx, const std::string& type, bool bubbles, bool cancelable) {
        duk_push_object(ctx);
        const duk_idx_t event = duk_get_top_index(ctx);
        pushStash(ctx, kEventProto);
        duk_set_prototype(ctx, event);
        fillEvent(ctx, event, type, bubbles, cancelable);
        return event;
    }

    static bool optionOf(duk_context* ctx, duk_idx_t init, const char* name) {
        if (!duk_is_object(ctx, init)) return false;
        duk_get_prop_string(ctx, init, name);
        const bool on = duk_to_boolean(ctx, -1);
        duk_pop(ctx);
        return on;
    }

    // new Event(type, {bubbles, cancelable}) (magic 0) and new CustomEvent(type, {…, detail}) (1).
    static duk_ret_t eventConstructor(duk_context* ctx) {
        page(ctx);
        const bool custom = duk_get_current_magic(ctx) == 1;
        if (!duk_is_constructor_call(ctx))
            return duk_type_error(ctx, "%s must be called with new", custom ? "CustomEvent" : "Event");
        if (duk_is_undefined(ctx, 0)) return duk_type_error(ctx, "an event needs a type");
        const std::string type = stringAt(ctx, 0);
        duk_push_this(ctx);
        fillEvent(ctx, -1, type, optionOf(ctx, 1, "bubbles"), optionOf(ctx, 1, "cancelable"));
        if (custom) {
            if (duk_is_object(ctx, 1)) duk_get_prop_string(ctx, 1, "detail");
            else duk_push_undefined(ctx);
            if (duk_is_undefined(ctx, -1)) {
                duk_pop(ctx);
                duk_push_null(ctx);
            }
            duk_put_prop_string(ctx, -2, "detail");
        }
        return 0;
    }

    // event.initEvent(type, bubbles, cancelable) (magic 0); initCustomEvent(…, detail) (1).
    static duk_ret_t initEvent(duk_context* ctx) {
        page(ctx);
        duk_push_this(ctx);
        if (!duk_is_object(ctx, -1)) return 0;
        fillEvent(ctx, -1, stringAt(ctx, 0), duk_to_boolean(ctx, 1), duk_to_boolean(ctx, 2));
        if (duk_get_current_magic(ctx) == 1) {
            duk_dup(ctx, 3);
            duk_put_prop_string(ctx, -2, "detail");
        }
        return 0;
    }

    static duk_ret_t createEvent(duk_context* ctx) {
        page(ctx);
        const std::string kind = foundation::asciiLowercase(stringAt(ctx, 0));
        if (kind == "customevent") {
            duk_push_object(ctx);
            pushStash(ctx, kCustomEventProto);
            duk_set_prototype(ctx, -2);
            fillEvent(ctx, -1, "", false, false);
            duk_push_null(ctx);
            duk_put_prop_string(ctx, -2, "detail");
            return 1;
        }
        if (kind != "event" && kind != "events" && kind != "htmlevents" && kind != "uievent" && kind != "uievents" &&
            kind != "mouseevent" && kind != "mouseevents")
            return duk_error(ctx, DUK_ERR_ERROR, "NotSupportedError: no events of the kind %s", cut(kind, 100).c_str());
        pushEvent(ctx, "", false, false);
        return 1;
    }

    // target.dispatchEvent(event): false when a listener cancelled it.
    static duk_ret_t dispatchEvent(duk_context* ctx) {
        Page& p = page(ctx);
        if (!duk_is_object(ctx, 0)) return duk_type_error(ctx, "dispatchEvent needs an event");
        duk_get_prop_string(ctx, 0, "type");
        const bool typed = duk_is_string(ctx, -1) && duk_get_length(ctx, -1) > 0;
        duk_pop(ctx);
        if (!typed) return duk_error(ctx, DUK_ERR_ERROR, "InvalidStateError: the event has no type");
        duk_push_this(ctx);
        Node* target = nodeOf(ctx, -1);
        const bool atWindow = !target;
        duk_pop(ctx);
        const bool inDocument = target && Document::contains(p.document_->root(), target);
        duk_push_boolean(ctx, p.dispatchObject(ctx, target, 0, atWindow || inDocument));
        return 1;
    }

    // ---- Window ----

    static duk_ret_t setTimer(duk_context* ctx) {
        Page& p = page(ctx);
        duk_push_int(ctx, p.addTimer(ctx, duk_get_current_magic(ctx) == 1));
        return 1;
    }

    static duk_ret_t clearTimer(duk_context* ctx) {
        Page& p = page(ctx);
        if (duk_is_number(ctx, 0)) {
            const double id = duk_get_number(ctx, 0);
            if (id >= 1 && id <= 2147483647.0) p.clearTimer(ctx, static_cast<int>(id));
        }
        return 0;
    }

    static duk_ret_t alert(duk_context* ctx) {
        Page& p = page(ctx);
        // Only what the alert can show is copied out of the heap.
        const std::string message = duk_is_undefined(ctx, 0) ? std::string() : cut(viewAt(ctx, 0), p.limits_.alertTextBytes);
        auto shown = AlertView::create("", message, {}, "OK");
        if (!p.gate_.budget().admitAlert(shown)) {
            p.refuse("alerts", "alerts beyond " + std::to_string(p.limits_.alertsWaiting) + " waiting are dropped");
            return 0;
        }
        shown->show();
        return 0;
    }

    static duk_ret_t consoleLog(duk_context* ctx) {
        Page& p = page(ctx);
        const std::size_t limit = p.limits_.logLineBytes;
        std::string line;
        const duk_idx_t count = duk_get_top(ctx);
        for (duk_idx_t i = 0; i < count && line.size() <= limit; ++i) {
            if (i) line += ' ';
            line += cut(viewAt(ctx, i), limit + 1 - std::min(limit, line.size()));
        }
        p.log("console: " + cut(line, limit));
        return 0;
    }

    // window.open(address): asked of the view as any other navigation of the page; no new window
    // is made.
    static duk_ret_t open(duk_context* ctx) {
        page(ctx);
        if (!duk_is_null_or_undefined(ctx, 0) && !viewAt(ctx, 0).empty()) goTo(ctx);
        duk_push_null(ctx);
        return 1;
    }

    // history.back() (magic -1), forward() (1), go(n) (0).
    static duk_ret_t historyGo(duk_context* ctx) {
        Page& p = page(ctx);
        int delta = duk_get_current_magic(ctx);
        if (delta == 0) {
            const double n = duk_is_undefined(ctx, 0) ? 0 : duk_to_number(ctx, 0);
            delta = std::isfinite(n) ? static_cast<int>(std::clamp(std::trunc(n), -1e6, 1e6)) : 0;
        }
        p.goInHistory(delta);
        return 0;
    }

    static duk_ret_t historyLength(duk_context* ctx) {
        Page& p = page(ctx);
        duk_push_int(ctx, p.host_ ? p.host_->historyLength() : 1);
        return 1;
    }

    static duk_ret_t nothing(duk_context* ctx) {
        page(ctx);
        return 0;
    }

    // ---- Location ----

    static duk_ret_t locationToString(duk_context* ctx) {
        pushString(ctx, page(ctx).url_);
        return 1;
    }

    static duk_ret_t locationGet(duk_context* ctx) {
        const std::string& href = page(ctx).url_;
        const int property = propertyNamed(ctx, 0, locationNames());
        if (property == LocationHref) {
            pushString(ctx, href);
            return 1;
        }
        auto url = foundation::URL::parse(href);
        std::string out;
        switch (property) {
        case LocationHref: out = href; break;
        case Protocol: out = url ? url->scheme() + ":" : ""; break;
        case Host:
            if (url) out = url->host() + (url->port() ? ":" + std::to_string(*url->port()) : "");
            break;
        case Hostname: out = url ? url->host() : ""; break;
        case Port: out = url && url->port() ? std::to_string(*url->port()) : ""; break;
        case Pathname: out = url ? url->percentEncodedPath() : ""; break;
        case Search: out = url && url->hasQuery() && !url->query().empty() ? "?" + url->query() : ""; break;
        case Hash: out = url && url->hasFragment() && !url->fragment().empty() ? "#" + url->fragment() : ""; break;
        }
        pushString(ctx, out);
        return 1;
    }

    static duk_ret_t locationSet(duk_context* ctx) {
        Page& p = page(ctx);
        const int magic = propertyNamed(ctx, 1, locationNames());
        if (magic == LocationHref) {
            goTo(ctx);
            return 0;
        }
        const std::string_view value = viewAt(ctx, 0);
        if (!p.admitAddress(value.size() + p.url_.size())) return 0;
        AddressParts parts(p.url_);
        switch (magic) {
        case Pathname: parts.path = value.empty() || value.front() != '/' ? "/" + std::string(value) : std::string(value); break;
        case Search:
            parts.query = value.empty() ? "" : value.front() == '?' ? std::string(value) : "?" + std::string(value);
            break;
        case Hash:
            parts.fragment = value.empty() ? "" : value.front() == '#' ? std::string(value) : "#" + std::string(value);
            // The same fragment again goes nowhere.
            if (parts.joined() == p.url_) return 0;
            break;
        default:
            return duk_type_error(ctx, "setting location.%s is not supported: set location.href",
                                  magic == Protocol ? "protocol" : magic == Host ? "host" : magic == Hostname ? "hostname" : "port");
        }
        p.navigate(WebRequest(parts.joined()), WebViewNavigationType::Other);
        return 0;
    }

    // assign (magic 0), replace (1), reload (2).
    static duk_ret_t locationGo(duk_context* ctx) {
        Page& p = page(ctx);
        switch (duk_get_current_magic(ctx)) {
        case 0: goTo(ctx); break;
        case 1: goTo(ctx, WebViewNavigationType::Other, true); break;
        case 2: p.navigate(WebRequest(p.url_), WebViewNavigationType::Reload, true); break;
        }
        return 0;
    }

    static duk_ret_t windowLocationGet(duk_context* ctx) {
        page(ctx);
        pushStash(ctx, kLocation);
        return 1;
    }

    static duk_ret_t windowLocationSet(duk_context* ctx) {
        page(ctx);
        goTo(ctx);
        return 0;
    }

    // ---- Setting up ----

    // The properties scripts read and set. One getter and one setter serve all of a kind: the
    // engine hands them the property's name (after the value, for a setter), which picks it; so
    // each page makes a few function objects for them instead of one or two per property.
    struct Accessor {
        const char* name;
        int property;
    };
    static constexpr Accessor kNodeProperties[] = {
        {"nodeType", NodeTypeProp},   {"nodeName", NodeName},     {"parentNode", ParentNode},
        {"childNodes", ChildNodes},   {"firstChild", FirstChild}, {"lastChild", LastChild},
        {"nextSibling", NextSibling}, {"previousSibling", PreviousSibling},
        {"textContent", TextContent}, {"nodeValue", NodeValue},   {"data", NodeValue}};
    static constexpr Accessor kElementProperties[] = {
        {"id", Id},           {"tagName", TagName},     {"innerHTML", InnerHTML}, {"style", Style},
        {"value", ValueProp}, {"className", ClassName}, {"innerText", InnerText}, {"href", Href},
        {"src", Src},         {"checked", Checked},     {"selected", Selected},   {"selectedIndex", SelectedIndex}};
    static constexpr Accessor kElementReadOnly[] = {{"classList", ClassList}};
    static constexpr Accessor kDocumentProperties[] = {
        {"title", Title}, {"body", Body}, {"head", Head}, {"documentElement", DocumentElement},
        {"readyState", ReadyState}, {"location", DocumentLocation}};
    static constexpr Accessor kClassListProperties[] = {{"length", ClassListLength}, {"value", ClassListValue}};
    static constexpr Accessor kLocationProperties[] = {
        {"href", LocationHref}, {"protocol", Protocol}, {"host", Host},     {"hostname", Hostname},
        {"port", Port},         {"pathname", Pathname}, {"search", Search}, {"hash", Hash}};

    using Names = std::unordered_map<std::string_view, int>;
    template <std::size_t... N>
    static Names namesOf(const Accessor (&... tables)[N]) {
        Names names;
        (..., [&](const auto& table) {
            for (const Accessor& a : table) names.emplace(a.name, a.property);
        }(tables));
        return names;
    }
    static const Names& nodeNames() {
        static const Names names = namesOf(kNodeProperties, kElementProperties, kElementReadOnly, kDocumentProperties);
        return names;
    }
    static const Names& classListNames() {
        static const Names names = namesOf(kClassListProperties);
        return names;
    }
    static const Names& locationNames() {
        static const Names names = namesOf(kLocationProperties);
        return names;
    }
    // The property a shared getter (its name at 0) or setter (at 1) was called for; -1 for none.
    static int propertyNamed(duk_context* ctx, duk_idx_t key, const Names& names) {
        duk_size_t length = 0;
        const char* text = duk_get_lstring(ctx, key, &length);
        if (!text) return -1;
        auto it = names.find(std::string_view(text, length));
        return it == names.end() ? -1 : it->second;
    }

    static void defineAccessors(duk_context* ctx, duk_idx_t object, std::initializer_list<const char*> names,
                                duk_c_function get, duk_c_function set) {
        object = duk_normalize_index(ctx, object);
        duk_push_c_function(ctx, get, 1);
        const duk_idx_t getter = duk_get_top_index(ctx);
        if (set) duk_push_c_function(ctx, set, 2);
        for (const char* name : names) {
            duk_push_string(ctx, name);
            duk_dup(ctx, getter);
            duk_uint_t flags = DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_CLEAR_CONFIGURABLE | DUK_DEFPROP_SET_ENUMERABLE;
            if (set) {
                duk_dup(ctx, getter + 1);
                flags |= DUK_DEFPROP_HAVE_SETTER;
            }
            duk_def_prop(ctx, object, flags);
        }
        duk_set_top(ctx, getter);
    }
    template <std::size_t N>
    static void defineAccessors(duk_context* ctx, duk_idx_t object, const Accessor (&table)[N], duk_c_function get,
                                duk_c_function set) {
        object = duk_normalize_index(ctx, object);
        duk_push_c_function(ctx, get, 1);
        const duk_idx_t getter = duk_get_top_index(ctx);
        if (set) duk_push_c_function(ctx, set, 2);
        for (const Accessor& a : table) {
            duk_push_string(ctx, a.name);
            duk_dup(ctx, getter);
            duk_uint_t flags = DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_CLEAR_CONFIGURABLE | DUK_DEFPROP_SET_ENUMERABLE;
            if (set) {
                duk_dup(ctx, getter + 1);
                flags |= DUK_DEFPROP_HAVE_SETTER;
            }
            duk_def_prop(ctx, object, flags);
        }
        duk_set_top(ctx, getter);
    }

    // A method: a light function (a value, not an object to make for every page).
    static void defineMethod(duk_context* ctx, duk_idx_t object, const char* name, duk_c_function fn,
                             duk_idx_t nargs, int magic = 0) {
        object = duk_normalize_index(ctx, object);
        duk_push_c_lightfunc(ctx, fn, nargs, nargs == DUK_VARARGS ? 0 : nargs, magic);
        duk_put_prop_string(ctx, object, name);
    }

    // Whether the style object a script gave the node says "display: none". Only data the objects
    // hold themselves is read, so no code of the page runs: the wrappers have no prototype, the
    // hidden key is one no script can name (nor a proxy trap see), and of the style's "display"
    // only a plain value counts, read from its descriptor once that has no prototype either (a
    // getter the page put on Object.prototype would otherwise answer for a missing "value").
    static bool styleSaysHidden(duk_context* ctx, std::uint32_t index) {
        const duk_idx_t top = duk_get_top(ctx);
        bool hidden = false;
        pushStash(ctx, kWrappers);
        if (duk_get_prop_index(ctx, -1, index) && duk_get_prop_string(ctx, -1, kStyleKey) && duk_is_object(ctx, -1)) {
            duk_push_string(ctx, "display");
            duk_get_prop_desc(ctx, -2, 0);
            if (duk_is_object(ctx, -1)) {
                duk_push_undefined(ctx);
                duk_set_prototype(ctx, -2);
                if (duk_get_prop_string(ctx, -1, "value") && duk_is_string(ctx, -1))
                    hidden = foundation::asciiLowercase(foundation::trimWhitespaceAndNewlines(duk_get_string(ctx, -1))) ==
                             "none";
            }
        }
        duk_set_top(ctx, top);
        return hidden;
    }

    static duk_ret_t setUp(duk_context* ctx, void*) {
        const duk_idx_t base = duk_get_top(ctx);
        duk_push_heap_stash(ctx);
        const duk_idx_t stash = duk_get_top_index(ctx);
        // No prototype: an entry that is not there is missing, whatever the page put on
        // Object.prototype.
        duk_push_bare_object(ctx);
        duk_put_prop_string(ctx, stash, kWrappers);
        duk_push_bare_object(ctx);
        duk_put_prop_string(ctx, stash, kTimers);

        // Node, element and document prototypes.
        duk_push_object(ctx);
        const duk_idx_t node = duk_get_top_index(ctx);
        defineAccessors(ctx, node, kNodeProperties, nodeGet, nodeSet);
        defineMethod(ctx, node, "appendChild", changeChild, 1, 0);
        defineMethod(ctx, node, "removeChild", changeChild, 1, 1);
        defineMethod(ctx, node, "addEventListener", addEventListener, 3);
        defineMethod(ctx, node, "removeEventListener", removeEventListener, 3);
        defineMethod(ctx, node, "dispatchEvent", dispatchEvent, 1);
        duk_dup(ctx, node);
        duk_put_prop_string(ctx, stash, kProtoNode);

        duk_push_object(ctx);
        const duk_idx_t element = duk_get_top_index(ctx);
        duk_dup(ctx, node);
        duk_set_prototype(ctx, element);
        defineAccessors(ctx, element, kElementProperties, nodeGet, nodeSet);
        defineAccessors(ctx, element, kElementReadOnly, nodeGet, nullptr);
        defineAccessors(ctx, element, kLayoutReads, layoutRead, nullptr);
        defineAccessors(ctx, element, {"scrollTop", "scrollLeft"}, layoutRead, layoutWrite);
        defineMethod(ctx, element, "getAttribute", getAttribute, 1);
        defineMethod(ctx, element, "hasAttribute", hasAttribute, 1);
        defineMethod(ctx, element, "setAttribute", setAttribute, 2);
        defineMethod(ctx, element, "removeAttribute", removeAttribute, 1);
        defineMethod(ctx, element, "getElementsByTagName", getElementsByTagName, 1);
        defineMethod(ctx, element, "getElementsByClassName", getElementsByClassName, 1);
        defineMethod(ctx, element, "querySelector", querySelector, 1, 0);
        defineMethod(ctx, element, "querySelectorAll", querySelector, 1, 1);
        defineMethod(ctx, element, "getBoundingClientRect", unsupported, 0, 1);
        defineMethod(ctx, element, "getClientRects", unsupported, 0, 2);
        defineMethod(ctx, element, "click", click, 0);
        defineMethod(ctx, element, "submit", submit, 0);
        duk_put_prop_string(ctx, stash, kProtoElement);

        duk_push_object(ctx);
        const duk_idx_t document = duk_get_top_index(ctx);
        duk_dup(ctx, node);
        duk_set_prototype(ctx, document);
        defineAccessors(ctx, document, kDocumentProperties, nodeGet, nodeSet);
        defineMethod(ctx, document, "getElementById", getElementById, 1);
        defineMethod(ctx, document, "getElementsByTagName", getElementsByTagName, 1);
        defineMethod(ctx, document, "getElementsByClassName", getElementsByClassName, 1);
        defineMethod(ctx, document, "querySelector", querySelector, 1, 0);
        defineMethod(ctx, document, "querySelectorAll", querySelector, 1, 1);
        defineMethod(ctx, document, "createElement", createElement, 1);
        defineMethod(ctx, document, "createTextNode", createTextNode, 1);
        defineMethod(ctx, document, "createEvent", createEvent, 1);
        duk_put_prop_string(ctx, stash, kProtoDocument);
        duk_pop(ctx); // the node prototype

        // Class lists.
        duk_push_object(ctx);
        defineMethod(ctx, -1, "add", classListCall, DUK_VARARGS, 0);
        defineMethod(ctx, -1, "remove", classListCall, DUK_VARARGS, 1);
        defineMethod(ctx, -1, "toggle", classListCall, DUK_VARARGS, 2);
        defineMethod(ctx, -1, "contains", classListCall, 1, 3);
        defineMethod(ctx, -1, "item", classListCall, 1, 4);
        defineAccessors(ctx, -1, kClassListProperties, classListGet, classListSet);
        defineMethod(ctx, -1, "toString", classListToString, 0);
        duk_put_prop_string(ctx, stash, kProtoClassList);

        // Events: their methods, and their constructors.
        duk_push_object(ctx);
        const duk_idx_t eventProto = duk_get_top_index(ctx);
        defineMethod(ctx, eventProto, "preventDefault", preventDefault, 0);
        defineMethod(ctx, eventProto, "stopPropagation", stopPropagation, 0);
        defineMethod(ctx, eventProto, "initEvent", initEvent, 3, 0);
        duk_dup(ctx, eventProto);
        duk_put_prop_string(ctx, stash, kEventProto);
        duk_push_object(ctx);
        const duk_idx_t customProto = duk_get_top_index(ctx);
        duk_dup(ctx, eventProto);
        duk_set_prototype(ctx, customProto);
        defineMethod(ctx, customProto, "initCustomEvent", initEvent, 4, 1);
        duk_dup(ctx, customProto);
        duk_put_prop_string(ctx, stash, kCustomEventProto);

        // The location.
        duk_push_object(ctx);
        defineAccessors(ctx, -1, kLocationProperties, locationGet, locationSet);
        defineMethod(ctx, -1, "assign", locationGo, 1, 0);
        defineMethod(ctx, -1, "replace", locationGo, 1, 1);
        defineMethod(ctx, -1, "reload", locationGo, 0, 2);
        defineMethod(ctx, -1, "toString", locationToString, 0);
        duk_put_prop_string(ctx, stash, kLocation);

        // The window is the global object.
        duk_push_global_object(ctx);
        const duk_idx_t global = duk_get_top_index(ctx);
        duk_dup(ctx, global);
        duk_put_prop_string(ctx, global, "window");
        duk_dup(ctx, global);
        duk_put_prop_string(ctx, global, "self");
        pushNode(ctx, pageOf(ctx).document_->root());
        duk_put_prop_string(ctx, global, "document");
        duk_push_string(ctx, "location");
        duk_push_c_function(ctx, windowLocationGet, 0);
        duk_push_c_function(ctx, windowLocationSet, 1);
        duk_def_prop(ctx, global, DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER | DUK_DEFPROP_CLEAR_CONFIGURABLE);
        defineMethod(ctx, global, "setTimeout", setTimer, DUK_VARARGS, 0);
        defineMethod(ctx, global, "setInterval", setTimer, DUK_VARARGS, 1);
        defineMethod(ctx, global, "clearTimeout", clearTimer, 1);
        defineMethod(ctx, global, "clearInterval", clearTimer, 1);
        defineMethod(ctx, global, "alert", alert, 1);
        defineMethod(ctx, global, "open", open, 3);
        defineMethod(ctx, global, "addEventListener", addEventListener, 3);
        defineMethod(ctx, global, "removeEventListener", removeEventListener, 3);
        defineMethod(ctx, global, "dispatchEvent", dispatchEvent, 1);
        defineMethod(ctx, global, "getComputedStyle", unsupported, 2, 0);
        // The view scrolls nothing: there is no layout.
        defineMethod(ctx, global, "scrollTo", nothing, 2);
        defineMethod(ctx, global, "scrollBy", nothing, 2);
        duk_push_c_function(ctx, eventConstructor, 2);
        duk_set_magic(ctx, -1, 0);
        duk_dup(ctx, eventProto);
        duk_put_prop_string(ctx, -2, "prototype");
        duk_put_prop_string(ctx, global, "Event");
        duk_push_c_function(ctx, eventConstructor, 2);
        duk_set_magic(ctx, -1, 1);
        duk_dup(ctx, customProto);
        duk_put_prop_string(ctx, -2, "prototype");
        duk_put_prop_string(ctx, global, "CustomEvent");

        duk_push_object(ctx);
        defineMethod(ctx, -1, "back", historyGo, 0, -1);
        defineMethod(ctx, -1, "forward", historyGo, 0, 1);
        defineMethod(ctx, -1, "go", historyGo, 1, 0);
        defineAccessors(ctx, -1, {"length"}, historyLength, nullptr);
        duk_put_prop_string(ctx, global, "history");

        duk_push_object(ctx);
        for (const char* name : {"log", "info", "warn", "error"}) defineMethod(ctx, -1, name, consoleLog, DUK_VARARGS);
        duk_put_prop_string(ctx, global, "console");

        duk_push_object(ctx);
        pushString(ctx, Fetch::userAgent());
        duk_put_prop_string(ctx, -2, "userAgent");
        duk_put_prop_string(ctx, global, "navigator");
        duk_set_top(ctx, base);
        return 0;
    }

    // Calls the function at -1 with `this` (at `self`) and the event (at `event`); logs its error.
    static bool callHandler(duk_context* ctx, duk_idx_t self, duk_idx_t event, const std::string& what) {
        Page& p = pageOf(ctx);
        duk_dup(ctx, self);
        duk_dup(ctx, event);
        const duk_int_t rc = duk_pcall_method(ctx, 1);
        if (rc != DUK_EXEC_SUCCESS) p.logError(ctx, what, {});
        // A handler that ran out of time (and was caught or not) ends the dispatch and the entry.
        if (script::ScriptHeap::of(ctx)->outOfTime()) {
            duk_pop(ctx);
            script::ScriptHeap::throwTimeout(ctx);
        }
        const bool returnedFalse = rc == DUK_EXEC_SUCCESS && duk_is_boolean(ctx, -1) && !duk_get_boolean(ctx, -1);
        duk_pop(ctx);
        return returnedFalse;
    }
};

// ---- Page ----------------------------------------------------------------------------------------

Page::Page(PageHost* host, std::string url, const PageLimits& limits, std::shared_ptr<PageBudget> budget)
    : host_(host), url_(std::move(url)), limits_(limits), gate_(limits_, std::move(budget)) {}

Page::~Page() {
    stopTimers();
    if (scriptFetch_) scriptFetch_->cancel();
    if (std::exchange(running_, false)) gate_.budget().pageEnds(PageBudget::Ending::Left);
    // The heap first: nothing in it refers to the document's memory.
    gate_.shut();
}

std::shared_ptr<Page> Page::create(PageHost* host, std::string url, std::string_view bytes, const std::string& encoding,
                                   const PageLimits& limits, std::shared_ptr<PageBudget> budget) {
    const auto began = std::chrono::steady_clock::now();
    if (!budget) budget = std::make_shared<PageBudget>(limits);
    std::shared_ptr<Page> page(new Page(host, std::move(url), limits, std::move(budget)));
    if (!page->gate_.budget().pageStarts()) {
        // Its view's pages were stopped twice for their share of the main thread: this one is not
        // read, and none of it runs.
        page->document_ = Document::parse("", "", [](std::size_t) { return true; });
        if (!page->document_) return nullptr;
        page->stopped_ = true;
        page->stopReason_ = "it was not run: its web view's pages were stopped twice for their share of the main "
                            "thread, so it runs no further page";
        if (page->gate_.budget().takeLogLine())
            QLOG(nullptr, "%s: the page was not run: its web view's pages were stopped twice for their share of the "
                          "main thread, so it runs no further page",
                 page->logAddress().c_str());
        return page;
    }
    page->running_ = true;
    if (!page->gate_.open(page.get()) || !page->setUp(bytes, encoding, began)) return nullptr;
    return page;
}

bool Page::setUp(std::string_view bytes, const std::string& encoding, PageBudget::Instant began) {
    bool failed = false;
    // The page's markup is read in its first entry, on its clock and within its memory (the
    // document counts against the cap as it is built; a parse inside a later entry, a script's
    // innerHTML, stops at that entry's time), with the set-up of what its scripts see. The view may
    // be past its share already. A page whose markup was not read whole does not set up: it is
    // stopped for what cut it short.
    const PageGate::Passage passage = gate_.enter(
        [&](duk_context* ctx) {
            document_ = Document::parse(
                bytes, encoding, [this](std::size_t b) { return gate_.reserve(b); },
                [this](std::size_t b) { gate_.release(b); }, [this] { return gate_.outOfTime(); });
            if (!document_) {
                failed = true;
                return;
            }
            if (document_->parseEnd() == Document::ParseEnd::Read) Bindings::setUp(ctx, nullptr);
        },
        [&](duk_context* ctx) {
            failed = true;
            QLOG(nullptr, "%s: the page could not be set up: %s", logAddress().c_str(), duk_safe_to_string(ctx, -1));
        },
        began);
    if (failed || !document_) return false;
    passed(passage);
    if (document_->parseEnd() == Document::ParseEnd::Refused) stop(document_->refusal());
    // Cut short for a limit the entry did not meet: stopped all the same, as its scripts were never
    // set up.
    else if (document_->parseEnd() == Document::ParseEnd::CutShort) stop("it ran out of memory");
    return true;
}

bool Page::enter(std::string_view what, PageGate::Body body, std::string_view subject) {
    if (stopped_ || !gate_.isOpen()) return false;
    auto keep = shared_from_this();
    return passed(gate_.enter(body, [&](duk_context* ctx) { logError(ctx, what, subject); }));
}

bool Page::passed(const PageGate::Passage& passage) {
    using Stop = PageGate::Stop;
    switch (passage.stop) {
    case Stop::None: return passage.ran;
    case Stop::StoppedInside: return false; // stopped as it ran (a limit it kept pushing past)
    case Stop::PastTime: stop("it ran past its time limit"); return false;
    case Stop::OutOfMemory: stop("it ran out of memory"); return false;
    case Stop::PastViewShare:
    case Stop::PastAppShare: {
        const std::string ofTheWindow = std::to_string(static_cast<int>(limits_.busyShare * 100 + 0.5)) +
                                        "% of the main thread over the last " +
                                        foundation::stringWithFormat("%g", limits_.busyWindow) + " seconds";
        stop(passage.stop == Stop::PastViewShare
                 ? "its web view's pages took more than " + ofTheWindow
                 : "the app's pages together took more than " + ofTheWindow + ", its web view's the most of them",
             PageBudget::Ending::StoppedForShare);
        return false;
    }
    }
    return false;
}

std::string Page::logAddress() const { return cut(url_, 512); }

bool Page::log(const std::string& line) {
    if (!gate_.budget().takeLogLine()) {
        refuse("log lines", "its log lines past " + foundation::stringWithFormat("%g", limits_.logBurst) +
                                " at once (then " + foundation::stringWithFormat("%g", limits_.logLinesPerSecond) +
                                " a second) are dropped");
        return false;
    }
    QLOG(nullptr, "%s: %s", logAddress().c_str(), line.c_str());
    return true;
}

bool Page::logAbout(const std::string& line) {
    if (!gate_.budget().takeLogLine()) {
        // Dropped, but not held against the page as its own lines are: how much the app says
        // about a call is the app's choice (its most verbose level), not the page pushing.
        if (refusalsLogged_.insert("lines about its calls").second)
            QLOG(nullptr, "%s: lines about its calls past its log allowance are dropped", logAddress().c_str());
        return false;
    }
    QLOG(nullptr, "%s: %s", logAddress().c_str(), cut(line, limits_.logLineBytes).c_str());
    return true;
}

void Page::refuse(const std::string& what, const std::string& saying) {
    if (refusalsLogged_.insert(what).second) QLOG(nullptr, "%s: %s", logAddress().c_str(), saying.c_str());
    if (!gate_.budget().refuse()) stop("it kept pushing past its limits (" + what + ")");
}

bool Page::admitAddress(std::size_t length) {
    if (length <= limits_.maximumRequestBytes) return true;
    refuse("addresses", "an address of " + std::to_string(length) + " bytes is not asked for (at most " +
                            std::to_string(limits_.maximumRequestBytes) + ")");
    return false;
}

void Page::logError(duk_context* ctx, std::string_view what, std::string_view subject) {
    // The error is at the top; reading it may run the page's code, so it is read protected.
    struct Report {
        std::string message;
        int line = 0;
        std::string file;
    } report;
    auto read = [](duk_context* c, void* data) -> duk_ret_t {
        auto* r = static_cast<Report*>(data);
        if (duk_is_error(c, -1)) {
            if (duk_get_prop_string(c, -1, "lineNumber") && duk_is_number(c, -1))
                r->line = static_cast<int>(duk_get_number(c, -1));
            duk_pop(c);
            if (duk_get_prop_string(c, -1, "fileName") && duk_is_string(c, -1)) r->file = duk_get_string(c, -1);
            duk_pop(c);
        }
        duk_size_t length = 0;
        const char* text = duk_safe_to_lstring(c, -1, &length);
        r->message = cut(std::string_view(text, length), 4096);
        return 0;
    };
    duk_dup(ctx, -1);
    if (duk_safe_call(ctx, read, &report, 1, 1) != DUK_EXEC_SUCCESS) report.message = "(an error that cannot be read)";
    duk_pop(ctx);
    std::string where;
    if (report.line > 0) where = " at " + (report.file.empty() ? url_ : report.file) + " line " + std::to_string(report.line);
    log(cut(std::string(what) + std::string(subject) + " failed" + where + ": " + report.message, limits_.logLineBytes));
}

void Page::stop(const std::string& reason, PageBudget::Ending how) {
    if (stopped_) return;
    stopped_ = true;
    stopReason_ = reason;
    QLOG(nullptr, "%s: the page was stopped: %s", logAddress().c_str(), reason.c_str());
    if (std::exchange(running_, false)) gate_.budget().pageEnds(how);
    stopTimers();
    pendingNavigation_.reset();
    if (scriptFetch_) scriptFetch_->cancel();
    scriptFetch_.reset();
    // Its memory goes now; the document stays to be read. While code of it runs, that code ends at
    // the next check and the heap goes once the entry has unwound.
    gate_.shut();
}

void Page::stopTimers() {
    for (auto& [id, entry] : timers_)
        if (entry.timer) entry.timer->invalidate();
    timers_.clear();
}

// ---- Loading -----------------------------------------------------------------------------------

void Page::start() {
    for (Node* script : document_->elementsByTagName(document_->root(), "script")) {
        script->pinned = true; // a script may remove those after it: they still run
        scripts_.push_back(script->index);
    }
    runScripts();
}

void Page::runScripts() {
    if (runningScripts_) return;
    auto keep = shared_from_this();
    runningScripts_ = true;
    while (!stopped_ && !unloaded_ && !awaitingScript_ && nextScript_ < scripts_.size()) {
        Node* script = document_->node(scripts_[nextScript_]);
        if (!script || !isRunnableScriptType(*script)) {
            ++nextScript_;
            continue;
        }
        if (const std::string* src = script->attribute("src")) {
            const std::string url = resolve(foundation::trimWhitespaceAndNewlines(*src));
            awaitingScript_ = true;
            std::weak_ptr<Page> weak = weak_from_this();
            const std::uint32_t index = scripts_[nextScript_];
            // The page's own address decides what it may fetch (a page from the network reads no
            // file), and its view's reach which files a file page may. A file is read at once, on
            // the page's account.
            auto arrived = [weak, index, url](FetchReply reply) {
                auto self = weak.lock();
                if (!self) return;
                std::optional<std::string> text;
                if (reply.error) {
                    self->log(cut("could not load the script " + url + ": " + reply.error->localizedDescription(),
                                  self->limits_.logLineBytes));
                } else if (reply.statusCode >= 400) {
                    self->log(cut("could not load the script " + url + ": status " + std::to_string(reply.statusCode),
                                  self->limits_.logLineBytes));
                } else {
                    text = network::scriptTextFromBytes(reply.body, reply.contentType);
                }
                self->scriptArrived(index, url, std::move(text));
            };
            std::shared_ptr<Fetch> fetch;
            const PageGate::Passage fetched = gate_.charge([&] {
                fetch = Fetch::start(WebRequest(url), std::move(arrived), {}, url_,
                                     host_ ? host_->fetchPolicy() : WebFetchPolicy{}, host_ ? host_->fileReach() : nullptr);
            });
            scriptFetch_ = std::move(fetch);
            // Stopped for it: no script is awaited, and the page ends its load as a stopped page.
            if (!passed(fetched)) awaitingScript_ = false;
            break;
        }
        const std::string text = document_->textContent(script);
        ++nextScript_;
        // Its copy counts against the cap while it runs.
        if (!gate_.reserve(text.size())) {
            stop("it ran out of memory");
            break;
        }
        runScriptText(text, url_);
        gate_.release(text.size());
    }
    runningScripts_ = false;
    if (!awaitingScript_ && (nextScript_ >= scripts_.size() || stopped_) && !loaded_ && !unloaded_) finishLoading();
}

void Page::scriptArrived(std::uint32_t node, const std::string& url, std::optional<std::string> text) {
    scriptFetch_.reset();
    if (!awaitingScript_ || nextScript_ >= scripts_.size() || scripts_[nextScript_] != node) return;
    awaitingScript_ = false;
    ++nextScript_;
    if (text) runScriptText(*text, url);
    runScripts();
}

void Page::runScriptText(const std::string& text, const std::string& fileName) {
    enter("script", [&](duk_context* ctx) {
        if (const std::string* bytecode = compiledScripts().find(fileName, text)) {
            // The engine copies what it loads: the cache's bytes are only lent to it.
            duk_push_external_buffer(ctx);
            duk_config_buffer(ctx, -1, const_cast<char*>(bytecode->data()), bytecode->size());
            duk_load_function(ctx);
        } else {
            Bindings::pushString(ctx, fileName);
            duk_compile_lstring_filename(ctx, 0, text.data(), text.size());
            if (compiledScripts().keeps(text)) {
                duk_dup(ctx, -1);
                duk_dump_function(ctx);
                duk_size_t size = 0;
                const void* data = duk_get_buffer(ctx, -1, &size);
                compiledScripts().add(fileName, text, std::string(static_cast<const char*>(data), size));
                duk_pop(ctx);
            }
        }
        duk_call(ctx, 0);
    });
}

void Page::finishLoading() {
    auto keep = shared_from_this();
    readyState_ = "interactive";
    enter("DOMContentLoaded", [&](duk_context* ctx) {
        dispatch(ctx, document_->root(), "DOMContentLoaded", true, false, true);
    });
    readyState_ = "complete";
    enter("load", [&](duk_context* ctx) { dispatch(ctx, nullptr, "load", false, false, true); });
    loaded_ = true;
    // What the host does as the page has loaded (its delegate's work) is done for the page.
    if (host_) passed(gate_.charge([&] { host_->pageLoaded(*this); }));
}

void Page::unload() {
    if (unloaded_) return;
    auto keep = shared_from_this();
    enter("unload", [&](duk_context* ctx) { dispatch(ctx, nullptr, "unload", false, false, true); });
    unloaded_ = true;
    if (std::exchange(running_, false)) gate_.budget().pageEnds(PageBudget::Ending::Left);
    stopTimers();
    pendingNavigation_.reset();
    if (scriptFetch_) scriptFetch_->cancel();
    scriptFetch_.reset();
}

// ---- Reading -----------------------------------------------------------------------------------

std::string Page::title() const { return document_->title(); }

std::string Page::visibleText(std::size_t limit) {
    // A style a script set lives in the heap: it is read there, through the gate as everything of
    // the heap is, and no code of the page runs for it. A page that no longer runs shows what its
    // document says.
    std::string text;
    bool read = false;
    if (!stopped_ && gate_.isOpen()) {
        auto keep = shared_from_this();
        passed(gate_.enter(
            [&](duk_context* ctx) {
                text = document_->visibleText(
                    limit, [ctx](const Node& n) { return n.pinned && Bindings::styleSaysHidden(ctx, n.index); });
                read = true;
            },
            [](duk_context*) {}));
    }
    return read ? text : document_->visibleText(limit);
}

// ---- Running -----------------------------------------------------------------------------------

std::string Page::evaluate(const std::string& statement) {
    std::string result;
    enter("evaluated statement", [&](duk_context* ctx) {
        duk_push_string(ctx, "eval");
        duk_compile_lstring_filename(ctx, 0, statement.data(), statement.size());
        duk_call(ctx, 0);
        if (!duk_is_null_or_undefined(ctx, -1)) result = stringAt(ctx, -1);
    });
    // An answer given past the limit is no answer.
    return stopped_ ? std::string() : result;
}

bool Page::click(const std::string& elementId) {
    if (stopped_ || unloaded_ || !gate_.isOpen()) return false;
    Node* target = document_->elementById(elementId);
    if (!target) return false;
    enter("click on #", [&](duk_context* ctx) { dispatchClick(ctx, target); }, elementId);
    return true;
}

bool Page::typeText(const std::string& text, const std::string& elementId) {
    if (stopped_ || unloaded_ || !gate_.isOpen()) return false;
    Node* target = nullptr;
    if (!elementId.empty()) {
        target = document_->elementById(elementId);
        if (target && (!isTextControl(*target) || target->attribute("disabled") || target->attribute("readonly")))
            target = nullptr;
    } else {
        Document::forEachDescendant(document_->root(), [&](Node* n) {
            if (!target && isTextControl(*n) && !n->attribute("disabled") && !n->attribute("readonly")) target = n;
        });
    }
    if (!target) return false;
    enter(elementId.empty() ? "typing into " : "typing into #", [&](duk_context* ctx) {
        // What a user types arrives in the control, then the page hears of it: input as it changes,
        // change once the typing is done.
        const bool area = target->isElement("textarea");
        const std::string* before = target->attribute("value");
        Bindings::Held held(ctx);
        const std::optional<std::string> current =
            area ? document_->textContent(target, held.grow()) : std::optional<std::string>(before ? *before : std::string());
        if (!current) Bindings::refused(ctx);
        const std::string now = *current + text;
        if (area ? !document_->setTextContent(target, now) : !document_->setAttribute(target, "value", now))
            Bindings::refused(ctx);
        dispatch(ctx, target, "input", true, false, true);
        dispatch(ctx, target, "change", true, false, true);
    }, elementId.empty() ? std::string_view(target->name) : std::string_view(elementId));
    return true;
}

void Page::sameDocumentNavigation(const std::string& url) {
    if (stopped_ || unloaded_) return;
    const std::string before = url_;
    url_ = url;
    enter("hashchange", [&](duk_context* ctx) {
        const duk_idx_t event = Bindings::pushEvent(ctx, "hashchange", false, false);
        Bindings::pushString(ctx, before);
        duk_put_prop_string(ctx, event, "oldURL");
        Bindings::pushString(ctx, url);
        duk_put_prop_string(ctx, event, "newURL");
        dispatchObject(ctx, nullptr, event, true);
    });
}

void Page::dispatchClick(duk_context* ctx, Node* target) {
    if (!dispatch(ctx, target, "click", true, true, true)) return;
    // The default action: a link is followed, a submit control submits its form.
    for (Node* n = target; n; n = n->parent)
        if (n->isElement("a"))
            if (const std::string* href = n->attribute("href")) {
                if (!admitAddress(href->size())) return;
                navigate(WebRequest(resolve(foundation::trimWhitespaceAndNewlines(*href))),
                         WebViewNavigationType::LinkClicked);
                return;
            }
    if (!isSubmitControl(*target)) return;
    Node* form = target->parent;
    while (form && !form->isElement("form")) form = form->parent;
    if (form && dispatch(ctx, form, "submit", true, true, true)) submitForm(ctx, form, target);
}

bool Page::dispatch(duk_context* ctx, Node* target, const char* type, bool bubbles, bool cancelable, bool toWindow) {
    const duk_idx_t event = Bindings::pushEvent(ctx, type, bubbles, cancelable);
    const bool go = dispatchObject(ctx, target, event, toWindow);
    duk_set_top(ctx, event);
    return go;
}

bool Page::dispatchObject(duk_context* ctx, Node* target, duk_idx_t event, bool toWindow) {
    event = duk_normalize_index(ctx, event);
    const duk_idx_t base = duk_get_top(ctx);
    duk_get_prop_string(ctx, event, "type");
    const std::string eventType = duk_is_string(ctx, -1) ? stringAt(ctx, -1) : std::string();
    duk_get_prop_string(ctx, event, "bubbles");
    const bool bubbles = duk_to_boolean(ctx, -1);
    duk_get_prop_string(ctx, event, "cancelable");
    const bool cancelable = duk_to_boolean(ctx, -1);
    duk_set_top(ctx, base);
    const std::string handlerName = "on" + eventType;
    const std::string what = eventType + " handler";
    Bindings::pushNode(ctx, target ? target : document_->root());
    duk_put_prop_string(ctx, event, "target");
    duk_push_false(ctx);
    duk_put_prop_string(ctx, event, kStoppedKey);

    // Where it goes: the target, then (when it bubbles) its ancestors, then the window.
    std::vector<Node*> path;
    if (target) {
        path.push_back(target);
        if (bubbles)
            for (Node* n = target->parent; n; n = n->parent) path.push_back(n);
    }
    const std::size_t stops = path.size() + (toWindow && (bubbles || !target) ? 1 : 0);
    for (std::size_t i = 0; i < stops; ++i) {
        const bool atWindow = i == path.size();
        Node* node = atWindow ? nullptr : path[i];
        if (atWindow) duk_push_global_object(ctx);
        else Bindings::pushNode(ctx, node);
        const duk_idx_t self = duk_get_top_index(ctx);
        duk_dup(ctx, self);
        duk_put_prop_string(ctx, event, "currentTarget");
        // The on-property, else the element's on-attribute (the body's stands for the window's).
        bool prevented = false;
        if (duk_get_prop_lstring(ctx, self, handlerName.data(), handlerName.size()) && duk_is_callable(ctx, -1)) {
            prevented = Bindings::callHandler(ctx, self, event, what);
        } else {
            duk_pop(ctx);
            Node* holder = atWindow ? document_->body() : node;
            const std::string* code = holder && holder->isElement() ? holder->attribute(handlerName) : nullptr;
            if (atWindow && eventType != "load" && eventType != "unload") code = nullptr;
            if (code) {
                const std::string source = "function (event) {\n" + *code + "\n}";
                Bindings::pushString(ctx, url_);
                duk_compile_lstring_filename(ctx, DUK_COMPILE_FUNCTION, source.data(), source.size());
                prevented = Bindings::callHandler(ctx, self, event, what);
            }
        }
        if (prevented && cancelable) {
            duk_push_true(ctx);
            duk_put_prop_string(ctx, event, "defaultPrevented");
        }
        // The listeners, as they stood when this target's turn came.
        Bindings::pushListeners(ctx, self, false);
        if (duk_is_object(ctx, -1) && duk_get_prop_lstring(ctx, -1, eventType.data(), eventType.size()) &&
            duk_is_array(ctx, -1)) {
            const duk_size_t count = duk_get_length(ctx, -1);
            duk_push_array(ctx);
            for (duk_size_t k = 0; k < count; ++k) {
                duk_get_prop_index(ctx, -2, static_cast<duk_uarridx_t>(k));
                duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(k));
            }
            const duk_idx_t listeners = duk_get_top_index(ctx);
            for (duk_size_t k = 0; k < count; ++k) {
                duk_get_prop_index(ctx, listeners, static_cast<duk_uarridx_t>(k));
                if (!duk_is_callable(ctx, -1)) {
                    duk_pop(ctx);
                    continue;
                }
                (void)Bindings::callHandler(ctx, self, event, what);
            }
        }
        duk_set_top(ctx, self);
        duk_get_prop_string(ctx, event, kStoppedKey);
        const bool stopped = duk_to_boolean(ctx, -1);
        duk_set_top(ctx, base);
        if (stopped) break;
    }
    duk_push_null(ctx);
    duk_put_prop_string(ctx, event, "currentTarget");
    duk_get_prop_string(ctx, event, "defaultPrevented");
    const bool prevented = duk_to_boolean(ctx, -1);
    duk_set_top(ctx, base);
    return !(cancelable && prevented);
}

void Page::submitForm(duk_context* ctx, Node* form, Node* submitter) {
    Document& doc = *document_;
    const std::string* actionText = form->attribute("action");
    std::string action = resolve(actionText ? foundation::trimWhitespaceAndNewlines(*actionText) : "");
    if (!admitAddress(action.size())) return;
    // The body is encoded field by field and refused as soon as it passes what the request may
    // hold: a field of many megabytes is never encoded whole, nor its text copied out whole.
    const std::size_t room = limits_.maximumRequestBytes - action.size();
    std::string encoded;
    bool over = false;
    auto add = [&](std::string_view name, std::string_view value) {
        if (over) return;
        if (!encoded.empty()) encoded += '&';
        over = !formEncode(encoded, name, room) || (encoded += '=', !formEncode(encoded, value, room));
    };
    // A field's text, as far as it could fit the body.
    auto text = [&](const std::optional<std::string>& value) -> std::optional<std::string> {
        askClock(ctx); // a read the clock ended ends the call
        if (!value) over = true;
        return value;
    };
    std::size_t taken = 0;
    const Document::Grow fits = [&](std::size_t bytes) { return (taken += bytes) <= 2 * room + 64; };
    // A field's value may be all the text under it (a textarea's, a select's options'), and fields
    // a script put inside fields make that grow faster than the tree: the clock is asked at each
    // field.
    for (Node* field : doc.elementsByTagName(form, "*")) {
        askClock(ctx);
        if (over) break;
        taken = 0;
        const std::string* name = field->attribute("name");
        if (!name || name->empty() || field->attribute("disabled")) continue;
        if (field->name == "input") {
            const std::string type = field->attribute("type") ? typeOf(*field) : "text";
            const std::string* value = field->attribute("value");
            if (type == "submit" || type == "image" || type == "button" || type == "reset" || type == "file") {
                if (field == submitter && type == "submit") add(*name, value ? *value : "");
                continue;
            }
            if ((type == "checkbox" || type == "radio") && !field->attribute("checked")) continue;
            add(*name, value ? *value : (type == "checkbox" || type == "radio" ? "on" : ""));
        } else if (field->name == "textarea") {
            if (auto value = text(doc.textContent(field, fits))) add(*name, *value);
        } else if (field->name == "select") {
            if (Node* option = selectedOption(doc, *field))
                if (auto value = text(optionValue(doc, *option, fits))) add(*name, *value);
        } else if (field->name == "button" && field == submitter) {
            const std::string* value = field->attribute("value");
            add(*name, value ? *value : "");
        }
    }
    if (over) {
        refuse("addresses", "a form whose request passes " + std::to_string(limits_.maximumRequestBytes) +
                                " bytes is not sent");
        return;
    }
    const std::string* methodText = form->attribute("method");
    WebRequest request;
    if (methodText && foundation::asciiLowercase(*methodText) == "post") {
        request.url = action;
        request.method = "POST";
        request.headers["Content-Type"] = "application/x-www-form-urlencoded";
        request.body = foundation::dataFromString(encoded);
    } else {
        action = action.substr(0, action.find('#'));
        action = action.substr(0, action.find('?'));
        request.url = action + "?" + encoded;
    }
    navigate(std::move(request), WebViewNavigationType::FormSubmitted);
}

std::string Page::resolve(const std::string& link) const {
    if (link.empty()) return url_;
    if (auto base = foundation::URL::parse(url_))
        if (auto resolved = foundation::URL::parse(link, *base)) return resolved->absoluteString();
    return link;
}

void Page::navigate(WebRequest request, WebViewNavigationType type, bool replace) {
    if (stopped_ || unloaded_) return;
    if (!admitAddress(request.url.size() + request.body.size())) return;
    if (schemeBeforeColon(request.url) == "javascript") {
        // Run in the page, on a turn of its own; never a load.
        auto code = foundation::removingPercentEncoding(request.url.substr(request.url.find(':') + 1));
        std::weak_ptr<Page> weak = weak_from_this();
        foundation::RunLoop::main().perform([weak, code = code.value_or("")] {
            if (auto self = weak.lock(); self && !self->unloaded_) self->evaluate(code);
        });
        return;
    }
    pendingNavigation_ = PendingNavigation{std::move(request), type, replace, std::nullopt};
    queueNavigation();
}

void Page::goInHistory(int delta) {
    if (stopped_ || unloaded_) return;
    pendingNavigation_ = PendingNavigation{WebRequest(), WebViewNavigationType::BackForward, false, delta};
    queueNavigation();
}

void Page::queueNavigation() {
    if (navigationQueued_) return;
    navigationQueued_ = true;
    std::weak_ptr<Page> weak = weak_from_this();
    foundation::RunLoop::main().perform([weak] {
        if (auto self = weak.lock()) self->flushNavigation();
    });
}

void Page::flushNavigation() {
    navigationQueued_ = false;
    if (!pendingNavigation_ || stopped_ || unloaded_) return;
    auto keep = shared_from_this();
    PendingNavigation next = std::move(*pendingNavigation_);
    pendingNavigation_.reset();
    if (!host_) return;
    // What the host does at the page's request (its delegate's decision, the command a bridge runs
    // for it, the load it starts) counts against the page, less what its statements evaluated in
    // the page meanwhile counted themselves: a page that chains requests is stopped for its share
    // of the main thread as one that computes is.
    passed(gate_.charge([&] {
        if (next.historyDelta) host_->pageGoes(*this, *next.historyDelta);
        else host_->pageNavigates(*this, next.request, next.type, next.replace);
    }));
}

// ---- Timers ------------------------------------------------------------------------------------

int Page::addTimer(duk_context* ctx, bool repeats) {
    if (timers_.size() >= limits_.maximumTimers)
        (void)duk_range_error(ctx, "too many timers (at most %d)", static_cast<int>(limits_.maximumTimers));
    if (!duk_is_callable(ctx, 0) && !duk_is_string(ctx, 0)) return 0;
    if (!script::ScriptHeap::of(ctx)->reserve(kTimerCost)) (void)duk_range_error(ctx, "out of memory");
    double delay = duk_is_undefined(ctx, 1) ? 0 : duk_to_number(ctx, 1) / 1000.0;
    if (!std::isfinite(delay) || delay < 0) delay = 0;
    delay = std::min(delay, 2147483647.0 / 1000.0);
    if (repeats) delay = std::max(delay, limits_.minimumInterval);
    const int id = nextTimerId_++;
    if (nextTimerId_ == 2147483647) nextTimerId_ = 1;
    // The callback and its arguments wait in the stash.
    const duk_idx_t count = duk_get_top(ctx);
    Bindings::pushStash(ctx, kTimers);
    duk_push_array(ctx);
    duk_dup(ctx, 0);
    duk_put_prop_index(ctx, -2, 0);
    for (duk_idx_t i = 2; i < count; ++i) {
        duk_dup(ctx, i);
        duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i - 1));
    }
    duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(id));
    duk_pop(ctx);
    std::weak_ptr<Page> weak = weak_from_this();
    auto timer = foundation::Timer::create(delay, repeats, [weak, id](foundation::Timer&) {
        if (auto self = weak.lock()) self->fireTimer(id);
    });
    timers_[id] = TimerEntry{timer, repeats};
    foundation::RunLoop::main().addTimer(timer, foundation::kRunLoopCommonModes);
    return id;
}

void Page::clearTimer(duk_context* ctx, int id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second.timer->invalidate();
    timers_.erase(it);
    script::ScriptHeap::of(ctx)->release(kTimerCost);
    // Deleting from the stash cannot run page code.
    Bindings::pushStash(ctx, kTimers);
    duk_del_prop_index(ctx, -1, static_cast<duk_uarridx_t>(id));
    duk_pop(ctx);
}

void Page::fireTimer(int id) {
    auto it = timers_.find(id);
    if (it == timers_.end() || stopped_ || unloaded_) return;
    const bool repeats = it->second.repeats;
    enter(repeats ? "interval timer" : "timer", [&](duk_context* ctx) {
        Bindings::pushStash(ctx, kTimers);
        if (!duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(id))) return;
        const duk_idx_t entry = duk_get_top_index(ctx);
        if (!repeats) clearTimer(ctx, id); // before it runs: it may set itself again
        duk_get_prop_index(ctx, entry, 0);
        if (duk_is_string(ctx, -1)) {
            const std::string code = stringAt(ctx, -1);
            duk_pop(ctx);
            Bindings::pushString(ctx, url_);
            duk_compile_lstring_filename(ctx, 0, code.data(), code.size());
            duk_call(ctx, 0);
            return;
        }
        duk_push_undefined(ctx);
        const duk_size_t count = duk_get_length(ctx, entry);
        for (duk_size_t i = 1; i < count; ++i) duk_get_prop_index(ctx, entry, static_cast<duk_uarridx_t>(i));
        duk_call_method(ctx, static_cast<duk_idx_t>(count - 1));
    });
}

} // namespace quillan::ui::web
