#include "platform/foundation/XMLParser.h"

#include "platform/foundation/XMLShape.h"

#include <libxml/SAX2.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace quillan::foundation {

namespace {

std::string_view view(const xmlChar* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

std::string_view view(const xmlChar* s, int len) {
    return std::string_view(reinterpret_cast<const char*>(s), static_cast<std::size_t>(std::max(len, 0)));
}

// A context reading `size` bytes at `bytes` as one document, with `handler` (copied) telling
// `user`; null when one cannot be made.
xmlParserCtxtPtr wholeDocumentContext(const xmlSAXHandler& handler, const char* bytes, int size, void* user) {
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(bytes, size);
    if (!ctxt) return nullptr;
    // The context frees its handler with itself, so it gets a copy of its own.
    auto* own = static_cast<xmlSAXHandler*>(xmlMalloc(sizeof(xmlSAXHandler)));
    if (!own) {
        xmlFreeParserCtxt(ctxt);
        return nullptr;
    }
    std::memcpy(own, &handler, sizeof handler);
    if (ctxt->sax) xmlFree(ctxt->sax);
    ctxt->sax = own;
    ctxt->userData = user;
    return ctxt;
}

void dropLibxmlMessage(void*, const char*, ...) {}

} // namespace

void initXMLLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        // What libxml2 says outside a parser's own errors (a conversion its encoder failed, an
        // input it could not read) goes to standard error unless told otherwise, where it would
        // pass for a line of the program's. Each reader reports its failures its own way, so
        // those lines are dropped, on this thread and on every thread that first uses libxml2
        // after this.
        xmlThrDefSetGenericErrorFunc(nullptr, dropLibxmlMessage);
        xmlSetGenericErrorFunc(nullptr, dropLibxmlMessage);
    });
}

std::optional<LibxmlDecoding> decodedByLibxml(std::string_view bytes, xmlCharEncodingHandlerPtr decoder) {
    struct Closed {
        xmlCharEncodingHandlerPtr decoder;
        ~Closed() { xmlCharEncCloseFunc(decoder); }
    } closed{decoder};
    const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX / 4));
    xmlBufferPtr in = xmlBufferCreateSize(static_cast<std::size_t>(size) + 1);
    xmlBufferPtr out = xmlBufferCreateSize(2 * static_cast<std::size_t>(size) + 64);
    std::optional<LibxmlDecoding> decoding;
    if (in && out && xmlBufferAdd(in, reinterpret_cast<const xmlChar*>(bytes.data()), size) == 0) {
        // Each call decodes what fits its output's room; on until all is read or no more is.
        for (int left = xmlBufferLength(in); left > 0;) {
            if (xmlCharEncInFunc(decoder, out, in) < 0) break;
            const int now = xmlBufferLength(in);
            if (now >= left) break;
            left = now;
        }
        decoding.emplace();
        decoding->text.assign(reinterpret_cast<const char*>(xmlBufferContent(out)),
                              static_cast<std::size_t>(xmlBufferLength(out)));
        decoding->undecoded = bytes.size() - static_cast<std::size_t>(size) + static_cast<std::size_t>(xmlBufferLength(in));
    }
    if (in) xmlBufferFree(in);
    if (out) xmlBufferFree(out);
    return decoding;
}

void XMLParserDelegate::foundCDATA(XMLParser& parser, const Data& block) {
    foundCharacters(parser, std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
}

// The SAX2 callbacks: user data is the XMLParser.
struct XMLParser::Callbacks {
    static XMLParser& self(void* user) { return *static_cast<XMLParser*>(user); }
    static xmlParserCtxtPtr context(void* user) { return static_cast<xmlParserCtxtPtr>(self(user).context_); }
    static bool live(XMLParser& p) { return p.current_ && !p.aborted_ && !p.error_; }

    static void startDocument(void* user) {
        // Gives the context a document to keep the internal subset's entity declarations in.
        xmlSAX2StartDocument(context(user));
        XMLParser& p = self(user);
        if (live(p)) p.current_->parserDidStartDocument(p);
    }

    static void endDocument(void* user) {
        XMLParser& p = self(user);
        if (!live(p)) return;
        // The whole-document reader ends the document even after a fault that stopped it.
        if (const xmlParserCtxtPtr ctxt = context(user); !ctxt->wellFormed || ctxt->disableSAX) return;
        p.ended_ = true;
        p.current_->parserDidEndDocument(p);
    }

    static void internalSubset(void* user, const xmlChar* name, const xmlChar* externalID, const xmlChar* systemID) {
        xmlSAX2InternalSubset(context(user), name, externalID, systemID);
    }

    // Only entities whose text is in the document itself are kept; anything naming an outside
    // resource is forgotten here, so it can never be fetched.
    static void entityDecl(void* user, const xmlChar* name, int type, const xmlChar* publicId, const xmlChar* systemId,
                           xmlChar* content) {
        if (type != XML_INTERNAL_GENERAL_ENTITY) return;
        xmlSAX2EntityDecl(context(user), name, type, publicId, systemId, content);
    }

    static xmlEntityPtr getEntity(void* user, const xmlChar* name) {
        if (xmlEntityPtr predefined = xmlGetPredefinedEntity(name)) return predefined;
        return xmlSAX2GetEntity(context(user), name);
    }

    static xmlParserInputPtr resolveEntity(void*, const xmlChar*, const xmlChar*) { return nullptr; }

    static Dictionary attributes(XMLParser& p, int nbNamespaces, const xmlChar** namespaces, int nbAttributes,
                                 const xmlChar** attrs) {
        // Made at its size, entry by entry, and settled once: a tag may have a thousand.
        Dictionary d;
        d.reserve(static_cast<std::size_t>(std::max(nbAttributes, 0)) +
                  (p.processNamespaces_ ? 0 : static_cast<std::size_t>(std::max(nbNamespaces, 0))));
        if (!p.processNamespaces_) {
            for (int i = 0; i < nbNamespaces; ++i) {
                std::string_view prefix = view(namespaces[2 * i]);
                std::string key = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
                d.append(std::move(key), std::string(view(namespaces[2 * i + 1])));
            }
        }
        for (int i = 0; i < nbAttributes; ++i) {
            const xmlChar** a = attrs + 5 * i; // localname, prefix, URI, value, end
            std::string key;
            if (a[1]) {
                const std::string_view prefix = view(a[1]), local = view(a[0]);
                key.reserve(prefix.size() + 1 + local.size());
                key.append(prefix).append(1, ':').append(local);
            } else {
                key.assign(view(a[0]));
            }
            d.append(std::move(key),
                     std::string(reinterpret_cast<const char*>(a[3]), static_cast<std::size_t>(a[4] - a[3])));
        }
        d.settle();
        return d;
    }

    [[gnu::always_inline]] static std::string_view qualified(XMLParser& p, const xmlChar* localname,
                                                             const xmlChar* prefix) {
        if (!prefix) return view(localname);
        return prefixed(p, localname, prefix);
    }

    [[gnu::noinline]] static std::string_view prefixed(XMLParser& p, const xmlChar* localname, const xmlChar* prefix) {
        p.scratch_.assign(reinterpret_cast<const char*>(prefix));
        p.scratch_ += ':';
        p.scratch_ += reinterpret_cast<const char*>(localname);
        return p.scratch_;
    }

    // Most elements have no attributes: they get the shared empty dictionary, and none is made and
    // dropped for each.
    static const Dictionary& noAttributes() {
        static const Dictionary kNone;
        return kNone;
    }

    [[gnu::noinline, gnu::cold]] static void tooManyNames(XMLParser& p) {
        if (!live(p)) return;
        xmlParserCtxtPtr ctxt = static_cast<xmlParserCtxtPtr>(p.context_);
        p.fatal(kXMLParserInternalError,
                "The document is refused: it uses more than " + std::to_string(p.maximumNames_) + " different names",
                xmlSAX2GetLineNumber(ctxt), xmlSAX2GetColumnNumber(ctxt));
    }

    [[gnu::noinline, gnu::cold]] static void tooDeep(XMLParser& p) {
        if (!live(p)) return;
        xmlParserCtxtPtr ctxt = static_cast<xmlParserCtxtPtr>(p.context_);
        p.fatal(kXMLParserInternalError, "Excessive depth in document: " + std::to_string(p.depth_),
                xmlSAX2GetLineNumber(ctxt), xmlSAX2GetColumnNumber(ctxt));
    }

    static void startElement(void* user, const xmlChar* localname, const xmlChar* prefix, const xmlChar* URI,
                             int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                             const xmlChar** attrs) {
        XMLParser& p = self(user);
        if (++p.depth_ > kMaximumDepth) tooDeep(p);
        if (p.maximumNames_ && xmlDictSize(context(user)->dict) > static_cast<int>(p.maximumNames_)) tooManyNames(p);
        if (!live(p)) return;
        // The usual element, told in a few steps: no attributes or declarations, names as written.
        if (nbAttributes == 0 && nbNamespaces == 0 && !p.processNamespaces_ && !p.reportPrefixes_) {
            p.current_->didStartElement(p, qualified(p, localname, prefix), {}, {}, noAttributes());
            return;
        }
        startElementInFull(p, localname, prefix, URI, nbNamespaces, namespaces, nbAttributes, nbDefaulted, attrs);
    }

    [[gnu::noinline]] static void startElementInFull(XMLParser& p, const xmlChar* localname, const xmlChar* prefix,
                                                     const xmlChar* URI, int nbNamespaces, const xmlChar** namespaces,
                                                     int nbAttributes, int, const xmlChar** attrs) {
        if (p.reportPrefixes_) {
            std::vector<std::string> declared;
            for (int i = 0; i < nbNamespaces && live(p); ++i) {
                declared.emplace_back(view(namespaces[2 * i]));
                p.current_->didStartMappingPrefix(p, declared.back(), view(namespaces[2 * i + 1]));
            }
            p.prefixStack_.push_back(std::move(declared));
            if (!live(p)) return;
        }
        auto deliver = [&](const Dictionary& given) {
            if (p.processNamespaces_) {
                std::string qname(qualified(p, localname, prefix));
                p.current_->didStartElement(p, view(localname), view(URI), qname, given);
            } else {
                p.current_->didStartElement(p, qualified(p, localname, prefix), {}, {}, given);
            }
        };
        if (nbAttributes > 0 || (nbNamespaces > 0 && !p.processNamespaces_)) {
            const Dictionary attributeValues = attributes(p, nbNamespaces, namespaces, nbAttributes, attrs);
            deliver(attributeValues.empty() ? noAttributes() : attributeValues);
        } else {
            deliver(noAttributes());
        }
    }

    static void endElement(void* user, const xmlChar* localname, const xmlChar* prefix, const xmlChar* URI) {
        XMLParser& p = self(user);
        --p.depth_;
        if (!live(p)) return;
        if (!p.processNamespaces_ && !p.reportPrefixes_) {
            p.current_->didEndElement(p, qualified(p, localname, prefix), {}, {});
            return;
        }
        endElementInFull(p, localname, prefix, URI);
    }

    [[gnu::noinline]] static void endElementInFull(XMLParser& p, const xmlChar* localname, const xmlChar* prefix,
                                                   const xmlChar* URI) {
        if (p.processNamespaces_) {
            std::string qname(qualified(p, localname, prefix));
            p.current_->didEndElement(p, view(localname), view(URI), qname);
        } else {
            p.current_->didEndElement(p, qualified(p, localname, prefix), {}, {});
        }
        if (!p.reportPrefixes_ || p.prefixStack_.empty()) return;
        std::vector<std::string> declared = std::move(p.prefixStack_.back());
        p.prefixStack_.pop_back();
        for (const auto& prefix : declared)
            if (live(p)) p.current_->didEndMappingPrefix(p, prefix);
    }

    static void characters(void* user, const xmlChar* text, int len) {
        XMLParser& p = self(user);
        if (live(p) && len > 0) p.current_->foundCharacters(p, view(text, len));
    }

    static void cdata(void* user, const xmlChar* text, int len) {
        XMLParser& p = self(user);
        if (!live(p)) return;
        Data block(text, text + std::max(len, 0));
        p.current_->foundCDATA(p, block);
    }

    static void comment(void* user, const xmlChar* text) {
        XMLParser& p = self(user);
        if (live(p)) p.current_->foundComment(p, view(text));
    }

    static void processingInstruction(void* user, const xmlChar* target, const xmlChar* data) {
        XMLParser& p = self(user);
        if (live(p)) p.current_->foundProcessingInstruction(p, view(target), view(data));
    }

    static void structuredError(void* user, xmlErrorPtr e) {
        if (!e || e->level != XML_ERR_FATAL) return;
        XMLParser& p = self(user);
        std::string message = e->message ? e->message : "XML parse error";
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
        p.fatal(e->code, std::move(message), e->line, e->int2);
    }

    static xmlSAXHandler handler() {
        xmlSAXHandler h;
        std::memset(&h, 0, sizeof h);
        h.initialized = XML_SAX2_MAGIC;
        h.startDocument = startDocument;
        h.endDocument = endDocument;
        h.internalSubset = internalSubset;
        h.entityDecl = entityDecl;
        h.getEntity = getEntity;
        h.resolveEntity = resolveEntity;
        h.startElementNs = startElement;
        h.endElementNs = endElement;
        h.characters = characters;
        h.ignorableWhitespace = characters;
        h.cdataBlock = cdata;
        h.comment = comment;
        h.processingInstruction = processingInstruction;
        h.serror = structuredError;
        return h;
    }
};

XMLParser::XMLParser(Data data) : data_(std::move(data)), bytes_(data_.data()), size_(data_.size()) {}

XMLParser::XMLParser(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(bytes ? size : 0) {}

XMLParser::~XMLParser() = default;

void XMLParser::fatal(long long code, std::string message, int line, int column) {
    if (error_ || aborted_) return;
    Dictionary info;
    info.set(kLocalizedDescriptionKey, std::move(message));
    info.set(kXMLParserErrorLineKey, static_cast<long long>(line));
    info.set(kXMLParserErrorColumnKey, static_cast<long long>(column));
    error_ = Error(kXMLParserErrorDomain, code, std::move(info));
    if (context_) xmlStopParser(static_cast<xmlParserCtxtPtr>(context_));
    if (current_) current_->parseErrorOccurred(*this, *error_);
}

bool XMLParser::parse() {
    if (parsed_) return false;
    parsed_ = true;
    initXMLLibrary();
    current_ = delegate_.lock();
    if (!current_) current_ = std::make_shared<XMLParserDelegate>();
    struct Release {
        XMLParser& p;
        ~Release() {
            if (auto* ctxt = static_cast<xmlParserCtxtPtr>(p.context_)) {
                if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
                ctxt->myDoc = nullptr;
                xmlFreeParserCtxt(ctxt);
            }
            p.context_ = nullptr;
            p.current_.reset();
        }
    } release{*this};

    if (size_ == 0) {
        fatal(kXMLParserDocumentEmptyError, "Document is empty", 1, 1);
        return false;
    }
    // What libxml2 would take far longer than the document's length to read (a tag of thousands of
    // attributes) is refused before it reads a byte.
    if (const XMLShape shape = XMLShape::of(std::string_view(reinterpret_cast<const char*>(bytes_), size_));
        !shape.readable) {
        fatal(kXMLParserInternalError, "The document is refused: " + shape.why, shape.line, 0);
        return false;
    }
    xmlSAXHandler h = Callbacks::handler();
    const char* bytes = reinterpret_cast<const char*>(bytes_);
    // A document within libxml2's sizes is read whole, from memory: the incremental reader weighs
    // what is left before every construct, which cost as much again as all of our own events.
    const bool whole = size_ <= static_cast<std::size_t>(INT_MAX);
    const std::size_t head = std::min<std::size_t>(size_, 4);
    xmlParserCtxtPtr ctxt = whole ? wholeDocumentContext(h, bytes, static_cast<int>(size_), this)
                                  : xmlCreatePushParserCtxt(&h, this, bytes, static_cast<int>(head), nullptr);
    if (!ctxt) {
        fatal(kXMLParserInternalError, "The parser could not be created", 0, 0);
        return false;
    }
    context_ = ctxt;
    // No network, no DTD loading or defaulted attributes from one; entities are expanded as text,
    // and only those declared inside the document exist (see entityDecl).
    xmlCtxtUseOptions(ctxt, XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
    if (whole) {
        xmlParseDocument(ctxt);
    } else {
        std::size_t offset = head;
        constexpr std::size_t kChunk = 1 << 20;
        do {
            const std::size_t n = std::min(kChunk, size_ - offset);
            const bool last = offset + n == size_;
            xmlParseChunk(ctxt, bytes + offset, static_cast<int>(n), last ? 1 : 0);
            offset += n;
        } while (offset < size_ && !error_ && !aborted_ && !ctxt->disableSAX);
    }
    // Some faults (bytes that do not decode in the document's encoding) stop libxml2 without a
    // fatal report; a document that never reached its end is not a success either.
    if (!error_ && !aborted_ && (!ctxt->wellFormed || !ended_))
        fatal(ctxt->errNo ? ctxt->errNo : kXMLParserInternalError, "The document is not well-formed",
              xmlSAX2GetLineNumber(ctxt), xmlSAX2GetColumnNumber(ctxt));
    return !error_ && !aborted_;
}

void XMLParser::abortParsing() {
    if (!context_ || aborted_ || error_) return;
    aborted_ = true;
    Dictionary info;
    info.set(kLocalizedDescriptionKey, "The delegate aborted the parse");
    error_ = Error(kXMLParserErrorDomain, kXMLParserDelegateAbortedParseError, std::move(info));
    xmlStopParser(static_cast<xmlParserCtxtPtr>(context_));
}

int XMLParser::lineNumber() const {
    return context_ ? xmlSAX2GetLineNumber(static_cast<xmlParserCtxtPtr>(context_)) : 0;
}

int XMLParser::columnNumber() const {
    return context_ ? xmlSAX2GetColumnNumber(static_cast<xmlParserCtxtPtr>(context_)) : 0;
}

} // namespace quillan::foundation
