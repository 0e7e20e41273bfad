#include "src/content/Entities.h"

#include "platform/store/Model.h"

#include <mutex>

namespace quillan::content {

using store::AttributeType;
using store::DeleteRule;

OptionalString Feed::key() const { return stringForKey("key"); }
void Feed::setKey(OptionalString v) { setStringForKey(std::move(v), "key"); }

OptionalString Feed::url() const { return stringForKey("url"); }
void Feed::setUrl(OptionalString v) { setStringForKey(std::move(v), "url"); }

OptionalString Feed::host() const { return stringForKey("host"); }
void Feed::setHost(OptionalString v) { setStringForKey(std::move(v), "host"); }

OptionalString Entry::guid() const { return stringForKey("guid"); }
void Entry::setGuid(OptionalString v) { setStringForKey(std::move(v), "guid"); }

OptionalString Entry::title() const { return stringForKey("title"); }
void Entry::setTitle(OptionalString v) { setStringForKey(std::move(v), "title"); }

OptionalString Entry::author() const { return stringForKey("author"); }
void Entry::setAuthor(OptionalString v) { setStringForKey(std::move(v), "author"); }

OptionalString Entry::updated() const { return stringForKey("updated"); }
void Entry::setUpdated(OptionalString v) { setStringForKey(std::move(v), "updated"); }

OptionalString Entry::summary() const { return stringForKey("summary"); }
void Entry::setSummary(OptionalString v) { setStringForKey(std::move(v), "summary"); }

OptionalString Entry::content() const { return stringForKey("content"); }
void Entry::setContent(OptionalString v) { setStringForKey(std::move(v), "content"); }

OptionalString Entry::formattedDescription() const { return stringForKey("formattedDescription"); }
void Entry::setFormattedDescription(OptionalString v) { setStringForKey(std::move(v), "formattedDescription"); }

OptionalString Entry::mediaSummary() const { return stringForKey("mediaSummary"); }
void Entry::setMediaSummary(OptionalString v) { setStringForKey(std::move(v), "mediaSummary"); }

OptionalString Entry::type() const { return stringForKey("type"); }
void Entry::setType(OptionalString v) { setStringForKey(std::move(v), "type"); }

OptionalString Entry::thumbnailURL() const { return stringForKey("thumbnailURL"); }
void Entry::setThumbnailURL(OptionalString v) { setStringForKey(std::move(v), "thumbnailURL"); }

OptionalString Entry::fullSizedImageURL() const { return stringForKey("fullSizedImageURL"); }
void Entry::setFullSizedImageURL(OptionalString v) { setStringForKey(std::move(v), "fullSizedImageURL"); }

OptionalString Link::href() const { return stringForKey("href"); }
void Link::setHref(OptionalString v) { setStringForKey(std::move(v), "href"); }

OptionalString Link::rel() const { return stringForKey("rel"); }
void Link::setRel(OptionalString v) { setStringForKey(std::move(v), "rel"); }

OptionalString Link::type() const { return stringForKey("type"); }
void Link::setType(OptionalString v) { setStringForKey(std::move(v), "type"); }

OptionalString Link::title() const { return stringForKey("title"); }
void Link::setTitle(OptionalString v) { setStringForKey(std::move(v), "title"); }

OptionalString ImageReference::fileName() const { return stringForKey("fileName"); }
void ImageReference::setFileName(OptionalString v) { setStringForKey(std::move(v), "fileName"); }

OptionalString ImageReference::URLString() const { return stringForKey("URLString"); }
void ImageReference::setURLString(OptionalString v) { setStringForKey(std::move(v), "URLString"); }

OptionalInteger Entry::order() const { return integerForKey("order"); }
void Entry::setOrder(OptionalInteger v) { setValue(optionalValue(std::move(v)), "order"); }

OptionalInteger Link::order() const { return integerForKey("order"); }
void Link::setOrder(OptionalInteger v) { setValue(optionalValue(std::move(v)), "order"); }

OptionalInteger ImageReference::order() const { return integerForKey("order"); }
void ImageReference::setOrder(OptionalInteger v) { setValue(optionalValue(std::move(v)), "order"); }

OptionalBool Entry::useHost() const { return boolForKey("useHost"); }
void Entry::setUseHost(OptionalBool v) { setValue(optionalValue(std::move(v)), "useHost"); }

OptionalNumber GeoPoint::lat() const { return doubleForKey("lat"); }
void GeoPoint::setLat(OptionalNumber v) { setValue(optionalValue(std::move(v)), "lat"); }

OptionalNumber GeoPoint::lng() const { return doubleForKey("lng"); }
void GeoPoint::setLng(OptionalNumber v) { setValue(optionalValue(std::move(v)), "lng"); }

OptionalDate Feed::expirationDate() const { return dateForKey("expirationDate"); }
void Feed::setExpirationDate(OptionalDate v) { setValue(optionalValue(std::move(v)), "expirationDate"); }

OptionalDate Entry::expirationDate() const { return dateForKey("expirationDate"); }
void Entry::setExpirationDate(OptionalDate v) { setValue(optionalValue(std::move(v)), "expirationDate"); }

OptionalDate ImageReference::lastModifiedDate() const { return dateForKey("lastModifiedDate"); }
void ImageReference::setLastModifiedDate(OptionalDate v) { setValue(optionalValue(std::move(v)), "lastModifiedDate"); }

std::shared_ptr<FeedGeoPoint> Feed::geoPoint() const { return objectAs<FeedGeoPoint>("geoPoint"); }
void Feed::setGeoPoint(const std::shared_ptr<FeedGeoPoint>& v) { setObject(v, "geoPoint"); }

std::shared_ptr<EntryImageReference> Entry::thumbnailImage() const { return objectAs<EntryImageReference>("thumbnailImage"); }
void Entry::setThumbnailImage(const std::shared_ptr<EntryImageReference>& v) { setObject(v, "thumbnailImage"); }

std::shared_ptr<EntryImageReference> Entry::fullSizedImage() const { return objectAs<EntryImageReference>("fullSizedImage"); }
void Entry::setFullSizedImage(const std::shared_ptr<EntryImageReference>& v) { setObject(v, "fullSizedImage"); }

std::shared_ptr<Feed> Entry::feed() const { return objectAs<Feed>("feed"); }
void Entry::setFeed(const std::shared_ptr<Feed>& v) { setObject(v, "feed"); }

std::shared_ptr<EntryGeoPoint> Entry::geoPoint() const { return objectAs<EntryGeoPoint>("geoPoint"); }
void Entry::setGeoPoint(const std::shared_ptr<EntryGeoPoint>& v) { setObject(v, "geoPoint"); }

std::shared_ptr<Feed> FeedLink::feed() const { return objectAs<Feed>("feed"); }
void FeedLink::setFeed(const std::shared_ptr<Feed>& v) { setObject(v, "feed"); }

std::shared_ptr<Entry> EntryLink::entry() const { return objectAs<Entry>("entry"); }
void EntryLink::setEntry(const std::shared_ptr<Entry>& v) { setObject(v, "entry"); }

std::shared_ptr<Entry> EntryGeoPoint::entry() const { return objectAs<Entry>("entry"); }
void EntryGeoPoint::setEntry(const std::shared_ptr<Entry>& v) { setObject(v, "entry"); }

std::shared_ptr<Feed> FeedGeoPoint::feed() const { return objectAs<Feed>("feed"); }
void FeedGeoPoint::setFeed(const std::shared_ptr<Feed>& v) { setObject(v, "feed"); }

std::vector<std::shared_ptr<Entry>> Feed::entries() const { return objectsAs<Entry>("entries"); }
void Feed::setEntries(const std::vector<std::shared_ptr<Entry>>& v) { setObjectsFrom(v, "entries"); }
void Feed::addEntriesObject(const std::shared_ptr<Entry>& v) { addObject(v, "entries"); }
void Feed::removeEntriesObject(const std::shared_ptr<Entry>& v) { removeObject(v, "entries"); }

std::vector<std::shared_ptr<FeedLink>> Feed::links() const { return objectsAs<FeedLink>("links"); }
void Feed::setLinks(const std::vector<std::shared_ptr<FeedLink>>& v) { setObjectsFrom(v, "links"); }
void Feed::addLinksObject(const std::shared_ptr<FeedLink>& v) { addObject(v, "links"); }
void Feed::removeLinksObject(const std::shared_ptr<FeedLink>& v) { removeObject(v, "links"); }

std::vector<std::shared_ptr<EntryLink>> Entry::links() const { return objectsAs<EntryLink>("links"); }
void Entry::setLinks(const std::vector<std::shared_ptr<EntryLink>>& v) { setObjectsFrom(v, "links"); }
void Entry::addLinksObject(const std::shared_ptr<EntryLink>& v) { addObject(v, "links"); }
void Entry::removeLinksObject(const std::shared_ptr<EntryLink>& v) { removeObject(v, "links"); }

std::shared_ptr<const store::ManagedObjectModel> PlexaDataModel() {
    static const std::shared_ptr<const store::ManagedObjectModel> model = [] {
        auto m = std::make_shared<store::ManagedObjectModel>();
        // A feed owns its entries and links, and an entry its links, position and image records:
        // deleting the owner deletes them (and, through the image records, their files).
        m->addEntity("Feed", [] { return std::make_shared<Feed>(); })
            .addAttribute("key", AttributeType::String)
            .addAttribute("url", AttributeType::String)
            .addAttribute("host", AttributeType::String)
            .addAttribute("expirationDate", AttributeType::Date)
            .addToMany("entries", "Entry", "feed", DeleteRule::Cascade)
            .addToMany("links", "FeedLink", "feed", DeleteRule::Cascade)
            .addToOne("geoPoint", "FeedGeoPoint", "feed", DeleteRule::Cascade);
        m->addEntity("Entry", [] { return std::make_shared<Entry>(); })
            .addAttribute("guid", AttributeType::String)
            .addAttribute("title", AttributeType::String)
            .addAttribute("author", AttributeType::String)
            .addAttribute("updated", AttributeType::String)
            .addAttribute("summary", AttributeType::String)
            .addAttribute("content", AttributeType::String)
            .addAttribute("formattedDescription", AttributeType::String)
            .addAttribute("mediaSummary", AttributeType::String)
            .addAttribute("type", AttributeType::String)
            .addAttribute("order", AttributeType::Integer)
            .addAttribute("useHost", AttributeType::Boolean)
            .addAttribute("thumbnailURL", AttributeType::String)
            .addAttribute("fullSizedImageURL", AttributeType::String)
            .addAttribute("expirationDate", AttributeType::Date)
            .addToOne("thumbnailImage", "EntryImageReference", "", DeleteRule::Cascade)
            .addToOne("fullSizedImage", "EntryImageReference", "", DeleteRule::Cascade)
            .addToOne("feed", "Feed", "entries")
            .addToOne("geoPoint", "EntryGeoPoint", "entry", DeleteRule::Cascade)
            .addToMany("links", "EntryLink", "entry", DeleteRule::Cascade);
        m->addEntity("Link", [] { return std::make_shared<Link>(); })
            .setAbstract(true)
            .addAttribute("href", AttributeType::String)
            .addAttribute("rel", AttributeType::String)
            .addAttribute("type", AttributeType::String)
            .addAttribute("title", AttributeType::String)
            .addAttribute("order", AttributeType::Integer);
        m->addEntity("FeedLink", [] { return std::make_shared<FeedLink>(); }, "Link").addToOne("feed", "Feed", "links");
        m->addEntity("EntryLink", [] { return std::make_shared<EntryLink>(); }, "Link").addToOne("entry", "Entry", "links");
        m->addEntity("GeoPoint", [] { return std::make_shared<GeoPoint>(); })
            .setAbstract(true)
            .addAttribute("lat", AttributeType::Double)
            .addAttribute("lng", AttributeType::Double);
        m->addEntity("EntryGeoPoint", [] { return std::make_shared<EntryGeoPoint>(); }, "GeoPoint")
            .addToOne("entry", "Entry", "geoPoint");
        m->addEntity("FeedGeoPoint", [] { return std::make_shared<FeedGeoPoint>(); }, "GeoPoint")
            .addToOne("feed", "Feed", "geoPoint");
        m->addEntity("ImageReference", [] { return std::make_shared<ImageReference>(); })
            .setAbstract(true)
            .addAttribute("fileName", AttributeType::String)
            .addAttribute("URLString", AttributeType::String)
            .addAttribute("lastModifiedDate", AttributeType::Date)
            .addAttribute("order", AttributeType::Integer);
        m->addEntity("EntryImageReference", [] { return std::make_shared<EntryImageReference>(); }, "ImageReference");
        m->finalize();
        return std::shared_ptr<const store::ManagedObjectModel>(std::move(m));
    }();
    return model;
}

} // namespace quillan::content
