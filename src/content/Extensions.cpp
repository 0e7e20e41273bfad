// What the content entities do beyond holding their values: source order, the text and media
// link an entry shows, its hand-over script, the link media tests and the image files.

#include "src/content/Entities.h"
#include "src/content/LinkUtilities.h"
#include "src/formats/AppDocuments.h"
#include "src/formats/HTMLSanitizer.h"
#include "src/formats/XMLEntities.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Image.h"


namespace quillan::content {

namespace {

// Ascending by `order`; objects without one come first, as absent values sort lowest.
template <class T> std::vector<std::shared_ptr<T>> sortedByOrder(std::vector<std::shared_ptr<T>> objects) {
    std::vector<std::pair<OptionalInteger, std::shared_ptr<T>>> keyed;
    keyed.reserve(objects.size());
    for (auto& o : objects)
        if (o) keyed.emplace_back(o->order(), std::move(o));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (!a.first || !b.first) return !a.first && b.first;
        return *a.first < *b.first;
    });
    std::vector<std::shared_ptr<T>> out;
    out.reserve(keyed.size());
    for (auto& k : keyed) out.push_back(std::move(k.second));
    return out;
}

bool nonEmpty(const OptionalString& text) { return text && !text->empty(); }

std::string withoutNewlines(std::string text) {
    std::erase(text, '\n');
    return text;
}

// A text of the entry as its page is given it: its head within the entry's cap, as the content is.
// A feed's texts may be as long as its reply, and the script is written on the main thread.
std::string literal(const OptionalString& text) {
    const std::string whole = text.value_or("");
    return stringByEscapingForJavascript(formats::entryMarkupHead(whole));
}

const char* orNull(const OptionalString& text) { return text ? text->c_str() : "(null)"; }

// A file name must name a file inside the images folder: an empty name would be the folder
// itself, and a name with a slash or a dot-dot part would reach outside it.
std::optional<std::string> imagePath(const OptionalString& fileName) {
    if (!fileName || fileName->empty() || *fileName == "." || *fileName == ".." ||
        fileName->find('/') != std::string::npos)
        return std::nullopt;
    return formats::appDocumentsPath(formats::AppDocumentsPlace::EntryImages, *fileName);
}

} // namespace

// ---- Feed ---------------------------------------------------------------------------------------

std::vector<std::shared_ptr<Feed>> Feed::sortedArray(std::vector<std::shared_ptr<Feed>> feeds) {
    // Feeds carry no `order`: the sort keeps their given order.
    return feeds;
}

std::vector<std::shared_ptr<Entry>> Feed::entriesInOriginalOrder() const { return sortedByOrder(entries()); }

std::vector<std::shared_ptr<FeedLink>> Feed::linksInOriginalOrder() const { return sortedByOrder(links()); }

// ---- Entry --------------------------------------------------------------------------------------

std::vector<std::shared_ptr<Entry>> Entry::sortedArray(std::vector<std::shared_ptr<Entry>> entries) {
    return sortedByOrder(std::move(entries));
}

std::vector<std::shared_ptr<EntryLink>> Entry::linksInOriginalOrder() const { return sortedByOrder(links()); }

std::shared_ptr<EntryLink> Entry::getMediaLink() const {
    for (auto& link : links()) {
        auto type = link->type();
        if (contains(type, "video") || contains(type, "audio")) return link;
    }
    return nullptr;
}

OptionalString Entry::getDisplayContent() const {
    if (auto c = content(); nonEmpty(c)) return c;
    if (auto s = summary(); nonEmpty(s)) return s;
    return title();
}

std::string Entry::toJavascript() const {
    // What the page shows of the content, and no more: the page is made on the main thread, and
    // its script holds the content written six times over at most.
    const std::string content = getDisplayContent().value_or("");
    std::string shownContent =
        withoutNewlines(formats::XMLEntities::stringByEncodingXMLEntities(formats::entryMarkupHead(content)));
    const std::string wholeTitle = title().value_or("");
    std::string shownTitle =
        withoutNewlines(formats::XMLEntities::stringByEncodingXMLEntities(formats::entryMarkupHead(wholeTitle)));
    const std::string tabs(8, '\t');
    std::string out;
    out += tabs + "tarsel_entry = new Object(); ";
    out += tabs + "tarsel_entry.guid='" + literal(guid()) + "';";
    out += tabs + "tarsel_entry.title='" + stringByEscapingForJavascript(shownTitle) + "'; ";
    out += tabs + "tarsel_entry.author='" + literal(author()) + "';";
    out += tabs + "tarsel_entry.updated='" + literal(updated()) + "';";
    out += tabs + "tarsel_entry.content='" + stringByEscapingForJavascript(shownContent) + "';";
    return out;
}

void Entry::didSave() {
    if (!isDeleted()) return;
    if (auto thumbnail = thumbnailImage()) thumbnail->deleteImage();
    if (auto fullSized = fullSizedImage()) fullSized->deleteImage();
}

// ---- Link ---------------------------------------------------------------------------------------

bool Link::isAudio() const { return contains(type(), "audio"); }

bool Link::isImage() const { return contains(type(), "image"); }

bool Link::isVideo() const { return contains(type(), "video") || LinkUtilities::isVideo(href()); }

bool Link::isMedia() const { return isImage() || isVideo() || isAudio(); }

bool Link::isHttpLiveStreaming() const {
    bool yes = false;
    if (type()) {
        auto link = href();
        QLOG(this, "the link to test: %s", orNull(link));
        if (link) {
            yes = foundation::asciiLowercase(*link).find("m3u8") != std::string::npos;
        }
    }
    QLOG(this, yes ? "returning YES for httplivestreaming" : "returning NO for httplivestreaming");
    return yes;
}

OptionalString Link::getHrefExtension() const { return LinkUtilities::getHrefExtension(href()); }

// ---- ImageReference -----------------------------------------------------------------------------

std::optional<foundation::URL> ImageReference::URL() const {
    auto text = URLString();
    if (!text) return std::nullopt;
    auto url = foundation::URL::parse(*text);
    if (!url) QLOG(this, "image has invalid URL '%s'", text->c_str());
    return url;
}

std::shared_ptr<ui::Image> ImageReference::ImageObject() const {
    auto path = imagePath(fileName());
    if (!path) return nullptr;
    return ui::Image::imageWithContentsOfFile(*path);
}

bool ImageReference::saveImage(const std::shared_ptr<ui::Image>& image) {
    if (!image) return false;
    auto data = image->jpegRepresentation(1.0);
    if (!data || data->empty()) return false;
    auto& files = foundation::FileManager::defaultManager();
    std::string folder = formats::appDocumentsPath(formats::AppDocumentsPlace::EntryImages);
    if (!files.createDirectoryAtPath(folder, true)) return false;
    auto path = imagePath(fileName());
    if (!path) {
        QLOG(this, "no usable file name for the image ('%s')", orNull(fileName()));
        return false;
    }
    // The new file is renamed over the old one, so a failed write keeps the picture saved before.
    foundation::Error error;
    if (!files.writeAtomically(*path, *data, &error)) {
        QLOG(this, "%s-failed to write file '%s'", error.description().c_str(), fileName()->c_str());
        return false;
    }
    return true;
}

bool ImageReference::deleteImage() {
    auto name = fileName();
    auto path = imagePath(name);
    if (!path) return false;
    auto& files = foundation::FileManager::defaultManager();
    if (!files.fileExistsAtPath(*path)) return true;
    foundation::Error error;
    if (!files.removeItemAtPath(*path, &error)) {
        QLOG(this, "%s-failed to delete file '%s'", error.description().c_str(), name->c_str());
        return false;
    }
    setFileName(std::nullopt);
    setURLString(std::nullopt);
    return true;
}

void ImageReference::didSave() {
    if (isDeleted()) deleteImage();
}

} // namespace quillan::content
