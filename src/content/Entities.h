#pragma once
// The content entities: one Feed per feed module, its entries, their links, positions and the
// references to saved image files. Each class is the object-store class of the entity of the same
// name; attributes are optional values (nullopt = absent) and relationships are objects of the
// same store front. To-many relationships are unordered sets: the source order lives in `order`.

#include "platform/foundation/Date.h"
#include "platform/store/ManagedObject.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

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
};

// Abstract: only FeedLink and EntryLink are created.
class Link : public store::ManagedObject {
public:
    static const char* entityName() { return "Link"; }

    OptionalString href() const;
    void setHref(OptionalString v);
    OptionalString rel() const;
    void setRel(OptionalString v);
    OptionalString type() const;
    void setType(OptionalString v);
    OptionalString title() const;
    void setTitle(OptionalString v);
    OptionalInteger order() const;
    void setOrder(OptionalInteger v);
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
};

class EntryImageReference : public ImageReference {
public:
    static const char* entityName() { return "EntryImageReference"; }
};

// The model "PlexaDataModel", declared once per process and shared by every store front.
std::shared_ptr<const store::ManagedObjectModel> PlexaDataModel();

} // namespace quillan::content
