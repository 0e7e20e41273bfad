#include "platform/ui/web/Page.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/network/MIMEType.h"
#include "platform/script/ScriptHeap.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/web/Fetch.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace quillan::ui::web {

namespace {

// Hidden keys: a script cannot name them.
constexpr const char* kNodeKey = DUK_HIDDEN_SYMBOL("node");
constexpr const char* kListenersKey = DUK_HIDDEN_SYMBOL("listeners");
constexpr const char* kStyleKey = DUK_HIDDEN_SYMBOL("style");
constexpr const char* kStoppedKey = DUK_HIDDEN_SYMBOL("stopped");
// Heap stash entries.
constexpr const char* kWrappers = "wrappers";
constexpr const char* kProtoNode = "protoNode";
constexpr const char* kProtoElement = "protoElement";
constexpr const char* kProtoDocument = "protoDocument";
constexpr const char* kLocation = "location";
constexpr const char* kTimers = "timers";
constexpr const char* kEventProto = "eventProto";

constexpr std::size_t kTimerCost = 512;
constexpr std::size_t kLogLineLimit = 1000;

Page& pageOf(duk_context* ctx) { return *static_cast<Page*>(script::ScriptHeap::of(ctx)->owner()); }

std::string lowercase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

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

// "a-b: c; d: e" as the properties of a style object (camel-cased names).
void fillStyle(duk_context* ctx, duk_idx_t object, const std::string& declarations) {
    object = duk_normalize_index(ctx, object);
    for (const std::string& item : foundation::componentsSeparatedByString(declarations, ";")) {
        auto colon = item.find(':');
        if (colon == std::string::npos) continue;
        std::string name = lowercase(foundation::trimWhitespaceAndNewlines(item.substr(0, colon)));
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
        duk_push_lstring(ctx, value.data(), value.size());
        duk_put_prop_lstring(ctx, object, camel.data(), camel.size());
    }
}

// application/x-www-form-urlencoded.
std::string formEncode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool isSubmitControl(const Node& node) {
    if (!node.isElement()) return false;
    const std::string* type = node.attribute("type");
    const std::string t = type ? lowercase(*type) : "";
    if (node.name == "button") return t.empty() || t == "submit";
    if (node.name == "input") return t == "submit" || t == "image";
    return false;
}

// A select's value: its selected option's (the first option's when none is), nullopt without
// options.
std::optional<std::string> selectedValue(const Document& doc, const Node& select) {
    std::optional<std::string> value;
    for (Node* option : doc.elementsByTagName(&select, "option")) {
        const bool selected = option->attribute("selected") != nullptr;
        if (value && !selected) continue;
        const std::string* v = option->attribute("value");
        value = v ? *v : doc.textContent(option);
        if (selected) break;
    }
    return value;
}

bool isRunnableScriptType(const Node& script) {
    const std::string* type = script.attribute("type");
    if (!type) return true;
    const std::string t = lowercase(foundation::trimWhitespaceAndNewlines(*type));
    return t.empty() || t == "text/javascript" || t == "application/javascript" || t == "text/ecmascript" ||
           t == "application/ecmascript" || t == "application/x-javascript" || t == "text/jscript";
}

std::string schemeOf(const std::string& url) {
    auto colon = url.find(':');
    return colon == std::string::npos ? "" : lowercase(url.substr(0, colon));
}

} // namespace

// The functions scripts call, and how nodes become script objects.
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
    };
    enum LocationProperty { Href, Protocol, Host, Hostname, Port, Pathname, Search, Hash };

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
            pushNode(ctx, n);
            duk_put_prop_index(ctx, -2, i++);
        }
    }

    static void pushString(duk_context* ctx, const std::string& text) { duk_push_lstring(ctx, text.data(), text.size()); }

    static void outOfMemory(duk_context* ctx) { (void)duk_range_error(ctx, "out of memory"); }

    // The page goes where the first argument says (relative to the page).
    static void goTo(duk_context* ctx, WebViewNavigationType type = WebViewNavigationType::Other, bool replace = false) {
        Page& page = pageOf(ctx);
        page.navigate(WebRequest(page.resolve(stringAt(ctx, 0))), type, replace);
    }

    // ---- Node properties ----

    static duk_ret_t nodeGet(duk_context* ctx) {
        Page& page = pageOf(ctx);
        Document& doc = *page.document_;
        Node* n = thisNode(ctx);
        switch (duk_get_current_magic(ctx)) {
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
            else pushString(ctx, doc.textContent(n));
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
        case InnerHTML: pushString(ctx, doc.innerHTML(n)); break;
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
            if (n->isElement("textarea")) pushString(ctx, doc.textContent(n));
            else if (n->isElement("select")) pushString(ctx, selectedValue(doc, *n).value_or(""));
            else {
                const std::string* v = n->attribute("value");
                pushString(ctx, v ? *v : "");
            }
            break;
        case Title: pushString(ctx, doc.title()); break;
        case Body: pushNode(ctx, doc.body()); break;
        case Head: pushNode(ctx, doc.head()); break;
        case DocumentElement: pushNode(ctx, doc.documentElement()); break;
        case ReadyState: pushString(ctx, page.readyState_); break;
        case DocumentLocation: pushStash(ctx, kLocation); break;
        default: duk_push_undefined(ctx);
        }
        return 1;
    }

    static duk_ret_t nodeSet(duk_context* ctx) {
        Page& page = pageOf(ctx);
        Document& doc = *page.document_;
        Node* n = thisNode(ctx);
        switch (duk_get_current_magic(ctx)) {
        case TextContent:
        case NodeValue:
            if (n->type == NodeType::Document || n->type == NodeType::DocumentType) break;
            if (duk_get_current_magic(ctx) == NodeValue && n->isElement()) break;
            if (!doc.setTextContent(n, duk_is_null_or_undefined(ctx, 0) ? std::string() : stringAt(ctx, 0)))
                outOfMemory(ctx);
            break;
        case Id:
            if (!doc.setAttribute(n, "id", stringAt(ctx, 0))) outOfMemory(ctx);
            break;
        case InnerHTML:
            if (!doc.setInnerHTML(n, duk_is_null_or_undefined(ctx, 0) ? std::string() : stringAt(ctx, 0)))
                outOfMemory(ctx);
            break;
        case ValueProp:
            if (n->isElement("textarea")) {
                if (!doc.setTextContent(n, stringAt(ctx, 0))) outOfMemory(ctx);
            } else if (!doc.setAttribute(n, "value", stringAt(ctx, 0))) {
                outOfMemory(ctx);
            }
            break;
        case Title:
            if (!doc.setTitle(stringAt(ctx, 0))) outOfMemory(ctx);
            break;
        case DocumentLocation: goTo(ctx); break;
        default: break; // read-only: the assignment is ignored
        }
        return 0;
    }

    // ---- Node methods ----

    // appendChild (magic 0) and removeChild (1): the child back.
    static duk_ret_t changeChild(duk_context* ctx) {
        Node* parent = thisNode(ctx);
        Node* child = requireNode(ctx, 0);
        Document& doc = *pageOf(ctx).document_;
        if (duk_get_current_magic(ctx) == 0 ? !doc.appendChild(parent, child) : !doc.removeChild(parent, child))
            return duk_error(ctx, DUK_ERR_ERROR, duk_get_current_magic(ctx) == 0
                                                     ? "HierarchyRequestError: the node cannot be inserted here"
                                                     : "NotFoundError: the node is not a child of this node");
        duk_dup(ctx, 0);
        return 1;
    }

    static duk_ret_t getAttribute(duk_context* ctx) {
        Node* n = thisNode(ctx);
        const std::string* value = n->attribute(lowercase(stringAt(ctx, 0)));
        if (value) pushString(ctx, *value);
        else duk_push_null(ctx);
        return 1;
    }

    static duk_ret_t setAttribute(duk_context* ctx) {
        Node* n = thisNode(ctx);
        const std::string name = stringAt(ctx, 0);
        if (name.empty()) return duk_error(ctx, DUK_ERR_ERROR, "InvalidCharacterError: an empty attribute name");
        if (!pageOf(ctx).document_->setAttribute(n, name, stringAt(ctx, 1))) outOfMemory(ctx);
        // A style set this way replaces what the style object held.
        if (lowercase(name) == "style") {
            duk_push_this(ctx);
            duk_del_prop_string(ctx, -1, kStyleKey);
            duk_pop(ctx);
        }
        return 0;
    }

    static duk_ret_t removeAttribute(duk_context* ctx) {
        pageOf(ctx).document_->removeAttribute(thisNode(ctx), stringAt(ctx, 0));
        return 0;
    }

    static duk_ret_t getElementsByTagName(duk_context* ctx) {
        Node* n = thisNode(ctx);
        pushNodes(ctx, pageOf(ctx).document_->elementsByTagName(n, stringAt(ctx, 0)));
        return 1;
    }

    static duk_ret_t getElementById(duk_context* ctx) {
        pushNode(ctx, pageOf(ctx).document_->elementById(stringAt(ctx, 0)));
        return 1;
    }

    static duk_ret_t createElement(duk_context* ctx) {
        const std::string name = stringAt(ctx, 0);
        if (name.empty() || name.find_first_of(" \t\n\r\f<>/=\"'") != std::string::npos)
            return duk_error(ctx, DUK_ERR_ERROR, "InvalidCharacterError: not a tag name");
        Node* n = pageOf(ctx).document_->createElement(name);
        if (!n) outOfMemory(ctx);
        pushNode(ctx, n);
        return 1;
    }

    static duk_ret_t createTextNode(duk_context* ctx) {
        Node* n = pageOf(ctx).document_->createTextNode(stringAt(ctx, 0));
        if (!n) outOfMemory(ctx);
        pushNode(ctx, n);
        return 1;
    }

    static duk_ret_t click(duk_context* ctx) {
        pageOf(ctx).dispatchClick(ctx, thisNode(ctx));
        return 0;
    }

    static duk_ret_t submit(duk_context* ctx) {
        Node* n = thisNode(ctx);
        if (n->isElement("form")) pageOf(ctx).submitForm(n, nullptr);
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
        duk_push_this(ctx);
        if (duk_is_object(ctx, -1)) {
            duk_push_true(ctx);
            duk_put_prop_string(ctx, -2, kStoppedKey);
        }
        return 0;
    }

    // ---- Window ----

    static duk_ret_t setTimer(duk_context* ctx) {
        duk_push_int(ctx, pageOf(ctx).addTimer(ctx, duk_get_current_magic(ctx) == 1));
        return 1;
    }

    static duk_ret_t clearTimer(duk_context* ctx) {
        if (duk_is_number(ctx, 0)) {
            const double id = duk_get_number(ctx, 0);
            if (id >= 1 && id <= 2147483647.0) pageOf(ctx).clearTimer(static_cast<int>(id));
        }
        return 0;
    }

    static duk_ret_t alert(duk_context* ctx) {
        const std::string message = duk_is_undefined(ctx, 0) ? std::string() : stringAt(ctx, 0);
        AlertView::create("", message, {}, "OK")->show();
        return 0;
    }

    static duk_ret_t consoleLog(duk_context* ctx) {
        std::string line;
        const duk_idx_t count = duk_get_top(ctx);
        for (duk_idx_t i = 0; i < count && line.size() < kLogLineLimit; ++i) {
            if (i) line += ' ';
            line += stringAt(ctx, i);
        }
        if (line.size() > kLogLineLimit) line = line.substr(0, kLogLineLimit) + "…";
        QLOG(nullptr, "%s: console: %s", pageOf(ctx).url_.c_str(), line.c_str());
        return 0;
    }

    static duk_ret_t nothing(duk_context*) { return 0; }

    // ---- Location ----

    static duk_ret_t locationGet(duk_context* ctx) {
        const std::string& href = pageOf(ctx).url_;
        auto url = foundation::URL::parse(href);
        std::string out;
        switch (duk_get_current_magic(ctx)) {
        case Href: out = href; break;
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
        if (duk_get_current_magic(ctx) == Href) goTo(ctx);
        return 0;
    }

    // assign (magic 0), replace (1), reload (2).
    static duk_ret_t locationGo(duk_context* ctx) {
        switch (duk_get_current_magic(ctx)) {
        case 0: goTo(ctx); break;
        case 1: goTo(ctx, WebViewNavigationType::Other, true); break;
        case 2: pageOf(ctx).navigate(WebRequest(pageOf(ctx).url_), WebViewNavigationType::Reload, true); break;
        }
        return 0;
    }

    static duk_ret_t windowLocationGet(duk_context* ctx) {
        pushStash(ctx, kLocation);
        return 1;
    }

    static duk_ret_t windowLocationSet(duk_context* ctx) {
        goTo(ctx);
        return 0;
    }

    // ---- Setting up ----

    static void defineAccessor(duk_context* ctx, duk_idx_t object, const char* name, duk_c_function get,
                               duk_c_function set, int magic) {
        object = duk_normalize_index(ctx, object);
        duk_push_string(ctx, name);
        duk_push_c_function(ctx, get, 0);
        duk_set_magic(ctx, -1, magic);
        duk_push_c_function(ctx, set, 1);
        duk_set_magic(ctx, -1, magic);
        duk_def_prop(ctx, object, DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER | DUK_DEFPROP_CLEAR_CONFIGURABLE |
                                      DUK_DEFPROP_SET_ENUMERABLE);
    }

    struct Accessor {
        const char* name;
        int magic;
    };

    template <std::size_t N>
    static void defineAccessors(duk_context* ctx, duk_idx_t object, const Accessor (&table)[N], duk_c_function get,
                                duk_c_function set) {
        for (const auto& a : table) defineAccessor(ctx, object, a.name, get, set, a.magic);
    }

    static void defineMethod(duk_context* ctx, duk_idx_t object, const char* name, duk_c_function fn,
                             duk_idx_t nargs, int magic = 0) {
        object = duk_normalize_index(ctx, object);
        duk_push_c_function(ctx, fn, nargs);
        duk_set_magic(ctx, -1, magic);
        duk_put_prop_string(ctx, object, name);
    }

    static duk_ret_t setUp(duk_context* ctx, void*) {
        duk_push_heap_stash(ctx);
        const duk_idx_t stash = duk_get_top_index(ctx);
        duk_push_object(ctx);
        duk_put_prop_string(ctx, stash, kWrappers);
        duk_push_object(ctx);
        duk_put_prop_string(ctx, stash, kTimers);

        // Node, element and document prototypes.
        duk_push_object(ctx);
        const duk_idx_t node = duk_get_top_index(ctx);
        const Accessor nodeProps[] = {
            {"nodeType", NodeTypeProp},   {"nodeName", NodeName},     {"parentNode", ParentNode},
            {"childNodes", ChildNodes},   {"firstChild", FirstChild}, {"lastChild", LastChild},
            {"nextSibling", NextSibling}, {"previousSibling", PreviousSibling},
            {"textContent", TextContent}, {"nodeValue", NodeValue},   {"data", NodeValue}};
        defineAccessors(ctx, node, nodeProps, nodeGet, nodeSet);
        defineMethod(ctx, node, "appendChild", changeChild, 1, 0);
        defineMethod(ctx, node, "removeChild", changeChild, 1, 1);
        defineMethod(ctx, node, "addEventListener", addEventListener, 3);
        defineMethod(ctx, node, "removeEventListener", removeEventListener, 3);
        duk_dup(ctx, node);
        duk_put_prop_string(ctx, stash, kProtoNode);

        duk_push_object(ctx);
        const duk_idx_t element = duk_get_top_index(ctx);
        duk_dup(ctx, node);
        duk_set_prototype(ctx, element);
        const Accessor elementProps[] = {
            {"id", Id}, {"tagName", TagName}, {"innerHTML", InnerHTML}, {"style", Style}, {"value", ValueProp}};
        defineAccessors(ctx, element, elementProps, nodeGet, nodeSet);
        defineMethod(ctx, element, "getAttribute", getAttribute, 1);
        defineMethod(ctx, element, "setAttribute", setAttribute, 2);
        defineMethod(ctx, element, "removeAttribute", removeAttribute, 1);
        defineMethod(ctx, element, "getElementsByTagName", getElementsByTagName, 1);
        defineMethod(ctx, element, "click", click, 0);
        defineMethod(ctx, element, "submit", submit, 0);
        duk_put_prop_string(ctx, stash, kProtoElement);

        duk_push_object(ctx);
        const duk_idx_t document = duk_get_top_index(ctx);
        duk_dup(ctx, node);
        duk_set_prototype(ctx, document);
        const Accessor documentProps[] = {{"title", Title},           {"body", Body},
                                          {"head", Head},             {"documentElement", DocumentElement},
                                          {"readyState", ReadyState}, {"location", DocumentLocation}};
        defineAccessors(ctx, document, documentProps, nodeGet, nodeSet);
        defineMethod(ctx, document, "getElementById", getElementById, 1);
        defineMethod(ctx, document, "getElementsByTagName", getElementsByTagName, 1);
        defineMethod(ctx, document, "createElement", createElement, 1);
        defineMethod(ctx, document, "createTextNode", createTextNode, 1);
        duk_put_prop_string(ctx, stash, kProtoDocument);
        duk_pop(ctx); // the node prototype

        // Events share their two methods.
        duk_push_object(ctx);
        defineMethod(ctx, -1, "preventDefault", preventDefault, 0);
        defineMethod(ctx, -1, "stopPropagation", stopPropagation, 0);
        duk_put_prop_string(ctx, stash, kEventProto);

        // The location.
        duk_push_object(ctx);
        const Accessor locationProps[] = {{"href", Href}, {"protocol", Protocol}, {"host", Host},
                                          {"hostname", Hostname}, {"port", Port}, {"pathname", Pathname},
                                          {"search", Search}, {"hash", Hash}};
        defineAccessors(ctx, -1, locationProps, locationGet, locationSet);
        defineMethod(ctx, -1, "assign", locationGo, 1, 0);
        defineMethod(ctx, -1, "replace", locationGo, 1, 1);
        defineMethod(ctx, -1, "reload", locationGo, 0, 2);
        duk_push_c_function(ctx, locationGet, 0);
        duk_set_magic(ctx, -1, Href);
        duk_put_prop_string(ctx, -2, "toString");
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
        defineMethod(ctx, global, "addEventListener", addEventListener, 3);
        defineMethod(ctx, global, "removeEventListener", removeEventListener, 3);
        // The view scrolls nothing: there is no layout.
        defineMethod(ctx, global, "scrollTo", nothing, 2);
        defineMethod(ctx, global, "scrollBy", nothing, 2);

        duk_push_object(ctx);
        for (const char* name : {"log", "info", "warn", "error"}) defineMethod(ctx, -1, name, consoleLog, DUK_VARARGS);
        duk_put_prop_string(ctx, global, "console");

        duk_push_object(ctx);
        pushString(ctx, Fetch::userAgent());
        duk_put_prop_string(ctx, -2, "userAgent");
        duk_put_prop_string(ctx, global, "navigator");
        duk_pop_2(ctx); // global, stash
        return 0;
    }

    // Calls the function at -1 with `this` (at `self`) and the event (at `event`); logs its error.
    static bool callHandler(duk_context* ctx, duk_idx_t self, duk_idx_t event, const std::string& what) {
        Page& page = pageOf(ctx);
        duk_dup(ctx, self);
        duk_dup(ctx, event);
        const duk_int_t rc = duk_pcall_method(ctx, 1);
        if (rc != DUK_EXEC_SUCCESS) page.logError(ctx, what);
        // A handler that ran out of time (and was caught or not) ends the dispatch and the entry.
        if (script::ScriptHeap::of(ctx)->outOfTime()) {
            duk_pop(ctx);
            (void)duk_range_error(ctx, "execution timeout");
        }
        const bool returnedFalse = rc == DUK_EXEC_SUCCESS && duk_is_boolean(ctx, -1) && !duk_get_boolean(ctx, -1);
        duk_pop(ctx);
        return returnedFalse;
    }
};

// ---- Page ----------------------------------------------------------------------------------------

Page::Page(PageHost* host, std::string url, const PageLimits& limits)
    : host_(host), url_(std::move(url)), limits_(limits) {}

Page::~Page() {
    stopTimers();
    if (scriptFetch_) scriptFetch_->cancel();
    // The heap first: nothing in it refers to the document's memory.
    heap_.reset();
}

std::shared_ptr<Page> Page::create(PageHost* host, std::string url, std::string_view bytes, const std::string& encoding,
                                   const PageLimits& limits) {
    std::shared_ptr<Page> page(new Page(host, std::move(url), limits));
    page->heap_ = std::make_unique<script::ScriptHeap>(limits.memoryBytes, page.get());
    if (!page->heap_->context()) return nullptr;
    Page* raw = page.get();
    page->document_ = Document::parse(
        bytes, encoding, [raw](std::size_t b) { return raw->heap_ && raw->heap_->reserve(b); },
        [raw](std::size_t b) {
            if (raw->heap_) raw->heap_->release(b);
        });
    if (!page->document_ || !page->setUp()) return nullptr;
    return page;
}

bool Page::setUp() {
    duk_context* ctx = heap_->context();
    if (duk_safe_call(ctx, Bindings::setUp, nullptr, 0, 1) != DUK_EXEC_SUCCESS) {
        QLOG(nullptr, "%s: the page could not be set up: %s", url_.c_str(), duk_safe_to_string(ctx, -1));
        duk_pop(ctx);
        return false;
    }
    duk_pop(ctx);
    return true;
}

bool Page::enter(const std::string& what, const std::function<void(duk_context*)>& body) {
    if (stopped_ || !heap_) return false;
    auto keep = shared_from_this();
    duk_context* ctx = heap_->context();
    const bool outer = depth_ == 0;
    if (outer) {
        heap_->clearMemoryRefused();
        heap_->startClock(limits_.secondsPerEntry);
    }
    ++depth_;
    const duk_idx_t top = duk_get_top(ctx);
    auto call = [](duk_context* c, void* data) -> duk_ret_t {
        (*static_cast<const std::function<void(duk_context*)>*>(data))(c);
        return 0;
    };
    const duk_int_t rc = duk_safe_call(ctx, call, const_cast<std::function<void(duk_context*)>*>(&body), 0, 1);
    if (rc != DUK_EXEC_SUCCESS) logError(ctx, what);
    duk_set_top(ctx, top);
    --depth_;
    if (!outer) return rc == DUK_EXEC_SUCCESS;
    const bool late = heap_->outOfTime();
    const bool full = heap_->memoryRefused();
    heap_->stopClock();
    if (late || full) {
        stop(full ? "it ran out of memory" : "it ran past its time limit");
        return false;
    }
    return rc == DUK_EXEC_SUCCESS;
}

void Page::logError(duk_context* ctx, const std::string& what) {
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
        r->message = duk_safe_to_string(c, -1);
        return 0;
    };
    duk_dup(ctx, -1);
    if (duk_safe_call(ctx, read, &report, 1, 1) != DUK_EXEC_SUCCESS) report.message = "(an error that cannot be read)";
    duk_pop(ctx);
    if (report.message.size() > kLogLineLimit) report.message = report.message.substr(0, kLogLineLimit) + "…";
    std::string where;
    if (report.line > 0) where = " at " + (report.file.empty() ? url_ : report.file) + " line " + std::to_string(report.line);
    QLOG(nullptr, "%s: %s failed%s: %s", url_.c_str(), what.c_str(), where.c_str(), report.message.c_str());
}

void Page::stop(const std::string& reason) {
    if (stopped_) return;
    stopped_ = true;
    QLOG(nullptr, "%s: the page was stopped: %s", url_.c_str(), reason.c_str());
    stopTimers();
    pendingNavigation_.reset();
    if (scriptFetch_) scriptFetch_->cancel();
    scriptFetch_.reset();
    // Its memory goes now; the document stays to be read.
    if (depth_ == 0) heap_.reset();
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
            scriptFetch_ = Fetch::start(WebRequest(url), [weak, index, url](FetchReply reply) {
                auto self = weak.lock();
                if (!self) return;
                std::optional<std::string> text;
                if (reply.error) {
                    QLOG(nullptr, "%s: could not load the script %s: %s", self->url_.c_str(), url.c_str(),
                         reply.error->localizedDescription().c_str());
                } else if (reply.statusCode >= 400) {
                    QLOG(nullptr, "%s: could not load the script %s: status %d", self->url_.c_str(), url.c_str(),
                         reply.statusCode);
                } else {
                    text = network::scriptTextFromBytes(reply.body, reply.contentType);
                }
                self->scriptArrived(index, url, std::move(text));
            }, {}, url_); // the page's own address decides what it may fetch
            break;
        }
        const std::string text = document_->textContent(script);
        ++nextScript_;
        runScriptText(text, url_);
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
        Bindings::pushString(ctx, fileName);
        duk_compile_lstring_filename(ctx, 0, text.data(), text.size());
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
    if (host_) host_->pageLoaded(*this);
}

void Page::unload() {
    if (unloaded_) return;
    auto keep = shared_from_this();
    enter("unload", [&](duk_context* ctx) { dispatch(ctx, nullptr, "unload", false, false, true); });
    unloaded_ = true;
    stopTimers();
    pendingNavigation_.reset();
    if (scriptFetch_) scriptFetch_->cancel();
    scriptFetch_.reset();
}

// ---- Reading -----------------------------------------------------------------------------------

std::string Page::title() const { return document_->title(); }

std::string Page::visibleText(std::size_t limit) const {
    return document_->visibleText(limit, [this](const Node& n) { return n.pinned && styleHidden(n); });
}

bool Page::styleHidden(const Node& node) const {
    if (!heap_ || stopped_ || depth_ > 0) return false;
    struct Query {
        std::uint32_t index;
        bool hidden = false;
    } query{node.index};
    // Only the style object's own data is read: no code of the page runs.
    auto read = [](duk_context* ctx, void* data) -> duk_ret_t {
        auto* q = static_cast<Query*>(data);
        Bindings::pushStash(ctx, kWrappers);
        if (!duk_get_prop_index(ctx, -1, q->index) || !duk_get_prop_string(ctx, -1, kStyleKey) ||
            !duk_is_object(ctx, -1))
            return 0;
        duk_push_string(ctx, "display");
        duk_get_prop_desc(ctx, -2, 0);
        if (duk_is_object(ctx, -1) && duk_get_prop_string(ctx, -1, "value") && duk_is_string(ctx, -1))
            q->hidden = lowercase(foundation::trimWhitespaceAndNewlines(duk_get_string(ctx, -1))) == "none";
        return 0;
    };
    duk_context* ctx = heap_->context();
    const duk_idx_t top = duk_get_top(ctx);
    (void)duk_safe_call(ctx, read, &query, 0, 1);
    duk_set_top(ctx, top);
    return query.hidden;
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
    if (stopped_ || unloaded_ || !heap_) return false;
    Node* target = document_->elementById(elementId);
    if (!target) return false;
    enter("click on #" + elementId, [&](duk_context* ctx) { dispatchClick(ctx, target); });
    return true;
}

void Page::dispatchClick(duk_context* ctx, Node* target) {
    if (!dispatch(ctx, target, "click", true, true, true)) return;
    // The default action: a link is followed, a submit control submits its form.
    for (Node* n = target; n; n = n->parent)
        if (n->isElement("a"))
            if (const std::string* href = n->attribute("href")) {
                navigate(WebRequest(resolve(foundation::trimWhitespaceAndNewlines(*href))),
                         WebViewNavigationType::LinkClicked);
                return;
            }
    if (!isSubmitControl(*target)) return;
    Node* form = target->parent;
    while (form && !form->isElement("form")) form = form->parent;
    if (form && dispatch(ctx, form, "submit", true, true, true)) submitForm(form, target);
}

bool Page::dispatch(duk_context* ctx, Node* target, const char* type, bool bubbles, bool cancelable, bool toWindow) {
    const std::string eventType = type;
    const std::string handlerName = "on" + eventType;
    const std::string what = eventType + " handler";
    // The event.
    duk_push_object(ctx);
    const duk_idx_t event = duk_get_top_index(ctx);
    Bindings::pushStash(ctx, kEventProto);
    duk_set_prototype(ctx, event);
    Bindings::pushString(ctx, eventType);
    duk_put_prop_string(ctx, event, "type");
    duk_push_boolean(ctx, bubbles);
    duk_put_prop_string(ctx, event, "bubbles");
    duk_push_boolean(ctx, cancelable);
    duk_put_prop_string(ctx, event, "cancelable");
    duk_push_false(ctx);
    duk_put_prop_string(ctx, event, "defaultPrevented");
    Bindings::pushNode(ctx, target ? target : document_->root());
    duk_put_prop_string(ctx, event, "target");

    // Where it goes: the target, then (when it bubbles) its ancestors, then the window.
    std::vector<Node*> path;
    if (target) {
        path.push_back(target);
        if (bubbles)
            for (Node* n = target->parent; n; n = n->parent) path.push_back(n);
    }
    const std::size_t stops = path.size() + (toWindow ? 1 : 0);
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
        duk_set_top(ctx, self);
        if (stopped) break;
    }
    duk_get_prop_string(ctx, event, "defaultPrevented");
    const bool prevented = duk_to_boolean(ctx, -1);
    duk_set_top(ctx, event);
    return !(cancelable && prevented);
}

void Page::submitForm(Node* form, Node* submitter) {
    Document& doc = *document_;
    std::string encoded;
    auto add = [&](const std::string& name, const std::string& value) {
        if (!encoded.empty()) encoded += '&';
        encoded += formEncode(name) + "=" + formEncode(value);
    };
    for (Node* field : doc.elementsByTagName(form, "*")) {
        const std::string* name = field->attribute("name");
        if (!name || name->empty() || field->attribute("disabled")) continue;
        if (field->name == "input") {
            const std::string* typeText = field->attribute("type");
            const std::string type = typeText ? lowercase(*typeText) : "text";
            const std::string* value = field->attribute("value");
            if (type == "submit" || type == "image" || type == "button" || type == "reset" || type == "file") {
                if (field == submitter && type == "submit") add(*name, value ? *value : "");
                continue;
            }
            if ((type == "checkbox" || type == "radio") && !field->attribute("checked")) continue;
            add(*name, value ? *value : (type == "checkbox" || type == "radio" ? "on" : ""));
        } else if (field->name == "textarea") {
            add(*name, doc.textContent(field));
        } else if (field->name == "select") {
            if (auto value = selectedValue(doc, *field)) add(*name, *value);
        } else if (field->name == "button" && field == submitter) {
            const std::string* value = field->attribute("value");
            add(*name, value ? *value : "");
        }
    }
    const std::string* actionText = form->attribute("action");
    std::string action = resolve(actionText ? foundation::trimWhitespaceAndNewlines(*actionText) : "");
    const std::string* methodText = form->attribute("method");
    WebRequest request;
    if (methodText && lowercase(*methodText) == "post") {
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
    if (schemeOf(request.url) == "javascript") {
        // Run in the page, on a turn of its own; never a load.
        auto code = foundation::removingPercentEncoding(request.url.substr(request.url.find(':') + 1));
        std::weak_ptr<Page> weak = weak_from_this();
        foundation::RunLoop::main().perform([weak, code = code.value_or("")] {
            if (auto self = weak.lock(); self && !self->unloaded_) self->evaluate(code);
        });
        return;
    }
    pendingNavigation_ = PendingNavigation{std::move(request), type, replace};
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
    if (host_) host_->pageNavigates(*this, next.request, next.type, next.replace);
}

// ---- Timers ------------------------------------------------------------------------------------

int Page::addTimer(duk_context* ctx, bool repeats) {
    if (timers_.size() >= limits_.maximumTimers)
        (void)duk_range_error(ctx, "too many timers (at most %d)", static_cast<int>(limits_.maximumTimers));
    if (!duk_is_callable(ctx, 0) && !duk_is_string(ctx, 0)) return 0;
    if (!heap_->reserve(kTimerCost)) (void)duk_range_error(ctx, "out of memory");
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

void Page::clearTimer(int id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second.timer->invalidate();
    timers_.erase(it);
    if (heap_) {
        heap_->release(kTimerCost);
        duk_context* ctx = heap_->context();
        // Deleting from the stash cannot run page code.
        Bindings::pushStash(ctx, kTimers);
        duk_del_prop_index(ctx, -1, static_cast<duk_uarridx_t>(id));
        duk_pop(ctx);
    }
}

void Page::fireTimer(int id) {
    auto it = timers_.find(id);
    if (it == timers_.end() || stopped_ || unloaded_) return;
    const bool repeats = it->second.repeats;
    enter(repeats ? "interval timer" : "timer", [&](duk_context* ctx) {
        Bindings::pushStash(ctx, kTimers);
        if (!duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(id))) return;
        const duk_idx_t entry = duk_get_top_index(ctx);
        if (!repeats) clearTimer(id); // before it runs: it may set itself again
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
