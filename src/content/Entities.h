#pragma once
// The content entities: one Feed per feed module, its entries, their links, positions and the
// references to saved image files. Each class is the object-store class of the entity of the same
// name; attributes are optional values (nullopt = absent) and relationships are objects of the
// same store front. To-many relationships are unordered sets: the source order lives in `order`.

#include "platform/foundation/Date.h"
#include "platform/foundation/URL.h"
#include "platform/store/ManagedObject.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::ui {
class Image;
}

namespace quillan::content {

class Feed;
class Entry;
class FeedLink;
class EntryLink;
class EntryGeoPoint;
class FeedGeoPoint;
class EntryImageReference;

using OptionalString = std::optional<std::string>;
using OptionalInteger = std::optional<long long>;
using OptionalNumber = std::optional<double>;
using OptionalBool = std::optional<bool>;
using OptionalDate = std::optional<foundation::Date>;

// Whether a text that may be absent holds the needle.
inline bool contains(const OptionalString& text, std::string_view needle) {
    return text && text->find(needle) != std::string::npos;
}

class Feed : public store::ManagedObject {
public:
    static const char* entityName() { return "Feed"; }

    OptionalString key() const;
    void setKey(OptionalString v);
    OptionalString url() const;
    void setUrl(OptionalString v);
    OptionalString host() const;
    void setHost(OptionalString v);
    OptionalDate expirationDate() const;
    void setExpirationDate(OptionalDate v);

    std::vector<std::shared_ptr<Entry>> entries() const;
    void setEntries(const std::vector<std::shared_ptr<Entry>>& v);
    void addEntriesObject(const std::shared_ptr<Entry>& e);
    void removeEntriesObject(const std::shared_ptr<Entry>& e);

    std::vector<std::shared_ptr<FeedLink>> links() const;
    void setLinks(const std::vector<std::shared_ptr<FeedLink>>& v);
    void addLinksObject(const std::shared_ptr<FeedLink>& l);
    void removeLinksObject(const std::shared_ptr<FeedLink>& l);

    std::shared_ptr<FeedGeoPoint> geoPoint() const;
    void setGeoPoint(const std::shared_ptr<FeedGeoPoint>& p);

    // The feeds ordered by `order`, ascending (feeds without one first).
    static std::vector<std::shared_ptr<Feed>> sortedArray(std::vector<std::shared_ptr<Feed>> feeds);
    // The entries and links in the order the source listed them.
    std::vector<std::shared_ptr<Entry>> entriesInOriginalOrder() const;
    std::vector<std::shared_ptr<FeedLink>> linksInOriginalOrder() const;
};

class Entry : public store::ManagedObject {
public:
    static const char* entityName() { return "Entry"; }

    OptionalString guid() const;
    void setGuid(OptionalString v);
    OptionalString title() const;
    void setTitle(OptionalString v);
    OptionalString author() const;
    void setAuthor(OptionalString v);
    OptionalString updated() const;
    void setUpdated(OptionalString v);
    OptionalString summary() const;
    void setSummary(OptionalString v);
    OptionalString content() const;
    void setContent(OptionalString v);
    OptionalString formattedDescription() const;
    void setFormattedDescription(OptionalString v);
    OptionalString mediaSummary() const;
    void setMediaSummary(OptionalString v);
    OptionalString type() const;
    void setType(OptionalString v);
    OptionalInteger order() const;
    void setOrder(OptionalInteger v);
    OptionalBool useHost() const;
    void setUseHost(OptionalBool v);
    OptionalString thumbnailURL() const;
    void setThumbnailURL(OptionalString v);
    OptionalString fullSizedImageURL() const;
    void setFullSizedImageURL(OptionalString v);
    OptionalDate expirationDate() const;
    void setExpirationDate(OptionalDate v);

    // The text attributes, moved in with one write; absent ones are passed over when
    // `presentOnly`, else they clear their attribute. The same write then sets `useHost` when
    // given (to what it points at, absent included) and the order when given.
    struct Texts {
        OptionalString guid, title, author, updated, summary, content, formattedDescription, mediaSummary, type,
            thumbnailURL, fullSizedImageURL;
    };
    void setTexts(Texts& texts, bool presentOnly, const OptionalBool* useHost = nullptr,
                  OptionalInteger order = std::nullopt);

    std::shared_ptr<EntryImageReference> thumbnailImage() const;
    void setThumbnailImage(const std::shared_ptr<EntryImageReference>& r);
    std::shared_ptr<EntryImageReference> fullSizedImage() const;
    void setFullSizedImage(const std::shared_ptr<EntryImageReference>& r);

    std::shared_ptr<Feed> feed() const;
    void setFeed(const std::shared_ptr<Feed>& f);
    std::shared_ptr<EntryGeoPoint> geoPoint() const;
    void setGeoPoint(const std::shared_ptr<EntryGeoPoint>& p);

    std::vector<std::shared_ptr<EntryLink>> links() const;
    void setLinks(const std::vector<std::shared_ptr<EntryLink>>& v);
    void addLinksObject(const std::shared_ptr<EntryLink>& l);
    void removeLinksObject(const std::shared_ptr<EntryLink>& l);

    // The entries ordered by `order`, ascending (entries without one first).
    static std::vector<std::shared_ptr<Entry>> sortedArray(std::vector<std::shared_ptr<Entry>> entries);
    std::vector<std::shared_ptr<EntryLink>> linksInOriginalOrder() const;
    // The first link whose type names video or audio (links are not sorted first); nullptr when
    // there is none.
    std::shared_ptr<EntryLink> getMediaLink() const;
    // `content` when not empty, else `summary` when not empty, else `title`.
    OptionalString getDisplayContent() const;
    // The script statements that hand this entry to the entry page as `tarsel_entry`. Every value
    // is a single-quoted JavaScript string literal that feed text cannot leave; title and content
    // are entity-encoded first, as the page template expects.
    std::string toJavascript() const;
    // Once a save has deleted the entry, its two image files go with it.
    void didSave() override;
};

// Abstract: only FeedLink and EntryLink are created.
class Link : public store::ManagedObject {
public:
    static const char* entityName() { return "Link"; }

    OptionalString href() const;
    void setHref(OptionalString v);
    // Whether there is an href and it passes the test (read in place, without a copy).
    bool hrefSatisfies(bool (*test)(std::string_view href)) const;
    OptionalString rel() const;
    void setRel(OptionalString v);
    OptionalString type() const;
    void setType(OptionalString v);
    OptionalString title() const;
    void setTitle(OptionalString v);
    OptionalInteger order() const;
    void setOrder(OptionalInteger v);
    // The text attributes present (href, type, title, rel), and the order when given, moved in
    // with one write.
    void setPresentTexts(OptionalString& href, OptionalString& type, OptionalString& title, OptionalString& rel,
                         OptionalInteger order = std::nullopt);

    // Media tests: case-sensitive searches of `type`; a link without a type fails them, except
    // that isVideo() then asks the extension table about `href`.
    bool isAudio() const;
    bool isImage() const;
    bool isVideo() const;
    bool isMedia() const;
    // A typed link whose href mentions "m3u8" (any case).
    bool isHttpLiveStreaming() const;
    // LinkUtilities::getHrefExtension of `href`.
    OptionalString getHrefExtension() const;
};

class FeedLink : public Link {
public:
    static const char* entityName() { return "FeedLink"; }
    std::shared_ptr<Feed> feed() const;
    void setFeed(const std::shared_ptr<Feed>& f);
};

class EntryLink : public Link {
public:
    static const char* entityName() { return "EntryLink"; }
    std::shared_ptr<Entry> entry() const;
    void setEntry(const std::shared_ptr<Entry>& e);
};

// Abstract: only EntryGeoPoint is ever created.
class GeoPoint : public store::ManagedObject {
public:
    static const char* entityName() { return "GeoPoint"; }
    OptionalNumber lat() const;
    void setLat(OptionalNumber v);
    OptionalNumber lng() const;
    void setLng(OptionalNumber v);
    // Both coordinates with one write.
    void setLatLng(double lat, double lng);
};

class EntryGeoPoint : public GeoPoint {
public:
    static const char* entityName() { return "EntryGeoPoint"; }
    std::shared_ptr<Entry> entry() const;
    void setEntry(const std::shared_ptr<Entry>& e);
};

class FeedGeoPoint : public GeoPoint {
public:
    static const char* entityName() { return "FeedGeoPoint"; }
    std::shared_ptr<Feed> feed() const;
    void setFeed(const std::shared_ptr<Feed>& f);
};

// Abstract: what Entry.thumbnailImage and Entry.fullSizedImage point to is an
// EntryImageReference. `fileName` names a JPEG file in Documents/"images".
class ImageReference : public store::ManagedObject {
public:
    static const char* entityName() { return "ImageReference"; }
    OptionalString fileName() const;
    void setFileName(OptionalString v);
    OptionalString URLString() const;
    void setURLString(OptionalString v);
    OptionalDate lastModifiedDate() const;
    void setLastModifiedDate(OptionalDate v);
    OptionalInteger order() const;
    void setOrder(OptionalInteger v);

    // The URL of `URLString`; nullopt when absent or not a valid URL (the latter is logged).
    std::optional<foundation::URL> URL() const;
    // The image in Documents/images/<fileName>; nullptr when missing or unreadable.
    std::shared_ptr<ui::Image> ImageObject() const;
    // Writes the image as a JPEG (quality 1.0) to Documents/images/<fileName>, replacing any
    // file there. NO when there is no image, no usable file name, or the write fails.
    bool saveImage(const std::shared_ptr<ui::Image>& image);
    // Removes the file and clears `fileName` and `URLString`. YES when the file is gone (or
    // never existed); NO without a usable file name or when the removal fails.
    bool deleteImage();
    // Once a save has deleted the reference, its file goes with it.
    void didSave() override;
};

class EntryImageReference : public ImageReference {
public:
    static const char* entityName() { return "EntryImageReference"; }
};

// The model "PlexaDataModel", declared once per process and shared by every store front.
std::shared_ptr<const store::ManagedObjectModel> PlexaDataModel();

} // namespace quillan::content
