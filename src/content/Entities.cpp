/*
 * Gives the content entities their typed accessors and declares the object model those accessors
 * rely on. A getter or setter passes an attribute key, or a relationship name, to the generic
 * calls of store::ManagedObject, which hold the values; the classes here keep no fields of their
 * own. The names used by the accessors and those declared in PlexaDataModel() must agree, as must
 * the value types, because the compiler checks neither. The keys are shared by all objects of a
 * class, and the model is built on the first call and then shared as well.
 */
#include "src/content/Entities.h"

#include "platform/store/Model.h"

#include <mutex>

namespace quillan::content {

using store::AttributeType;
using store::DeleteRule;

namespace {

// Each class names its attributes through keys that remember where the attribute is in the
// entity, so an accessor does not look its name up on every call.
store::AttributeKey kFeedKey{"key"};
// The text must match an addAttribute name of the same entity in PlexaDataModel() letter for
// letter. Renaming an attribute therefore means changing both places together.
store::AttributeKey kFeedUrl{"url"};
store::AttributeKey kFeedHost{"host"};
store::AttributeKey kEntryGuid{"guid"};
store::AttributeKey kEntryTitle{"title"};
store::AttributeKey kEntryAuthor{"author"};
store::AttributeKey kEntryUpdated{"updated"};
store::AttributeKey kEntrySummary{"summary"};
store::AttributeKey kEntryContent{"content"};
store::AttributeKey kEntryFormattedDescription{"formattedDescription"};
store::AttributeKey kEntryMediaSummary{"mediaSummary"};
store::AttributeKey kEntryType{"type"};
store::AttributeKey kEntryThumbnailURL{"thumbnailURL"};
store::AttributeKey kEntryFullSizedImageURL{"fullSizedImageURL"};
store::AttributeKey kLinkHref{"href"};
store::AttributeKey kLinkRel{"rel"};
// Entry has a "type" too, but it needs a key of its own: a key remembers a place within one
// entity, and "type" comes ninth among the attributes of Entry and third among those of Link. The
// Link keys serve FeedLink and EntryLink alike, as both inherit these accessors.
store::AttributeKey kLinkType{"type"};
store::AttributeKey kLinkTitle{"title"};
store::AttributeKey kImageReferenceFileName{"fileName"};
store::AttributeKey kImageReferenceURLString{"URLString"};
// Entry, Link and ImageReference each declare an "order", at different places in their attribute
// lists, hence three keys with the same text.
store::AttributeKey kEntryOrder{"order"};
store::AttributeKey kLinkOrder{"order"};
store::AttributeKey kImageReferenceOrder{"order"};
store::AttributeKey kEntryUseHost{"useHost"};
store::AttributeKey kGeoPointLat{"lat"};
store::AttributeKey kGeoPointLng{"lng"};
store::AttributeKey kFeedExpirationDate{"expirationDate"};
store::AttributeKey kEntryExpirationDate{"expirationDate"};
store::AttributeKey kImageReferenceLastModifiedDate{"lastModifiedDate"};

} // namespace

OptionalString Feed::key() const { return stringForKey(kFeedKey); }
// String setters move their argument into the store call, so a caller that passes a temporary or a
// moved string pays for no copy here. The other attribute types go through optionalValue() and
// setValue() instead.
void Feed::setKey(OptionalString v) { setStringForKey(std::move(v), kFeedKey); }

OptionalString Feed::url() const { return stringForKey(kFeedUrl); }
void Feed::setUrl(OptionalString v) { setStringForKey(std::move(v), kFeedUrl); }

OptionalString Feed::host() const { return stringForKey(kFeedHost); }
void Feed::setHost(OptionalString v) { setStringForKey(std::move(v), kFeedHost); }

OptionalString Entry::guid() const { return stringForKey(kEntryGuid); }
void Entry::setGuid(OptionalString v) { setStringForKey(std::move(v), kEntryGuid); }

OptionalString Entry::title() const { return stringForKey(kEntryTitle); }
void Entry::setTitle(OptionalString v) { setStringForKey(std::move(v), kEntryTitle); }

OptionalString Entry::author() const { return stringForKey(kEntryAuthor); }
void Entry::setAuthor(OptionalString v) { setStringForKey(std::move(v), kEntryAuthor); }

OptionalString Entry::updated() const { return stringForKey(kEntryUpdated); }
void Entry::setUpdated(OptionalString v) { setStringForKey(std::move(v), kEntryUpdated); }

OptionalString Entry::summary() const { return stringForKey(kEntrySummary); }
void Entry::setSummary(OptionalString v) { setStringForKey(std::move(v), kEntrySummary); }

OptionalString Entry::content() const { return stringForKey(kEntryContent); }
void Entry::setContent(OptionalString v) { setStringForKey(std::move(v), kEntryContent); }

OptionalString Entry::formattedDescription() const { return stringForKey(kEntryFormattedDescription); }
void Entry::setFormattedDescription(OptionalString v) { setStringForKey(std::move(v), kEntryFormattedDescription); }

OptionalString Entry::mediaSummary() const { return stringForKey(kEntryMediaSummary); }
void Entry::setMediaSummary(OptionalString v) { setStringForKey(std::move(v), kEntryMediaSummary); }

OptionalString Entry::type() const { return stringForKey(kEntryType); }
void Entry::setType(OptionalString v) { setStringForKey(std::move(v), kEntryType); }

OptionalString Entry::thumbnailURL() const { return stringForKey(kEntryThumbnailURL); }
void Entry::setThumbnailURL(OptionalString v) { setStringForKey(std::move(v), kEntryThumbnailURL); }

OptionalString Entry::fullSizedImageURL() const { return stringForKey(kEntryFullSizedImageURL); }
void Entry::setFullSizedImageURL(OptionalString v) { setStringForKey(std::move(v), kEntryFullSizedImageURL); }
// The caller's Texts is taken by non-const reference because its strings are moved out; do not
// read them after the call. A null `useHost` leaves that attribute alone, while a pointer to
// nullopt writes it as absent. `order` has no such third state: nullopt leaves the stored order,
// so clearing it takes setOrder(nullopt).
void Entry::setTexts(Texts& t, bool presentOnly, const OptionalBool* useHost, OptionalInteger order) {
    // Initialising the list in its declaration keeps its backing array alive until the function
    // ends. Assigning a braced list to it later would leave it pointing at a dead array. A new
    // text attribute needs a row here as well as a member in Texts.
    std::initializer_list<TextWrite> texts = {{kEntryGuid, t.guid},
                                              {kEntryTitle, t.title},
                                              {kEntryAuthor, t.author},
                                              {kEntryUpdated, t.updated},
                                              {kEntrySummary, t.summary},
                                              {kEntryContent, t.content},
                                              {kEntryFormattedDescription, t.formattedDescription},
                                              {kEntryMediaSummary, t.mediaSummary},
                                              {kEntryType, t.type},
                                              {kEntryThumbnailURL, t.thumbnailURL},
                                              {kEntryFullSizedImageURL, t.fullSizedImageURL}};
    foundation::Value host = useHost ? optionalValue(*useHost) : foundation::Value();
    // This tests whether an order was given, not its value, so an order of 0 is written like any
    // other.
    foundation::Value position = order ? foundation::Value(*order) : foundation::Value();
    // Whatever is in the extra list gets written, even an empty Value, so an attribute that was
    // not given must stay out of it; that is why there are four cases. With `useHost` pointing at
    // nullopt and `order` 3, this first case stores an absent useHost and an order of 3. With a
    // null `useHost` and `order` 3, the third case writes the order and leaves useHost as it was.
    if (useHost && order) setStringsForKeys(texts, presentOnly, {{kEntryUseHost, host}, {kEntryOrder, position}});
    else if (useHost) setStringsForKeys(texts, presentOnly, {{kEntryUseHost, host}});
    else if (order) setStringsForKeys(texts, presentOnly, {{kEntryOrder, position}});
    else setStringsForKeys(texts, presentOnly);
}

OptionalString Link::href() const { return stringForKey(kLinkHref); }
void Link::setHref(OptionalString v) { setStringForKey(std::move(v), kLinkHref); }
// The test is a plain function pointer, so a lambda with captures will not convert to it. It sees
// the stored text itself and must not keep the view after it returns.
bool Link::hrefSatisfies(bool (*test)(std::string_view)) const { return stringSatisfies(kLinkHref, test); }

OptionalString Link::rel() const { return stringForKey(kLinkRel); }
void Link::setRel(OptionalString v) { setStringForKey(std::move(v), kLinkRel); }

OptionalString Link::type() const { return stringForKey(kLinkType); }
void Link::setType(OptionalString v) { setStringForKey(std::move(v), kLinkType); }

OptionalString Link::title() const { return stringForKey(kLinkTitle); }
void Link::setTitle(OptionalString v) { setStringForKey(std::move(v), kLinkTitle); }
// The four texts have the same type, so swapped arguments compile without complaint: the sequence
// is href, type, title, rel, which differs from the order of the accessors above. The strings are
// moved out of the caller's variables.
void Link::setPresentTexts(OptionalString& href, OptionalString& type, OptionalString& title, OptionalString& rel,
                           OptionalInteger order) {
    if (order) {
        foundation::Value position(*order);
        // The `true` is presentOnly: an absent text leaves the stored one in place. To clear one,
        // call its own setter with nullopt.
        setStringsForKeys({{kLinkHref, href}, {kLinkType, type}, {kLinkTitle, title}, {kLinkRel, rel}}, true,
                          {{kLinkOrder, position}});
    } else {
        // Without an order the attribute is left out of the write, so a link that is filled in
        // again keeps its earlier position.
        setStringsForKeys({{kLinkHref, href}, {kLinkType, type}, {kLinkTitle, title}, {kLinkRel, rel}}, true);
    }
}

OptionalString ImageReference::fileName() const { return stringForKey(kImageReferenceFileName); }
void ImageReference::setFileName(OptionalString v) { setStringForKey(std::move(v), kImageReferenceFileName); }

OptionalString ImageReference::URLString() const { return stringForKey(kImageReferenceURLString); }
void ImageReference::setURLString(OptionalString v) { setStringForKey(std::move(v), kImageReferenceURLString); }

OptionalInteger Entry::order() const { return integerForKey(kEntryOrder); }
// Passing nullopt makes the order absent, which is not the same as 0: sortedByOrder() puts absent
// orders first, so entries with orders 2, none and 0 come out as none, 0, 2.
void Entry::setOrder(OptionalInteger v) { setValue(optionalValue(std::move(v)), kEntryOrder); }

OptionalInteger Link::order() const { return integerForKey(kLinkOrder); }
void Link::setOrder(OptionalInteger v) { setValue(optionalValue(std::move(v)), kLinkOrder); }

OptionalInteger ImageReference::order() const { return integerForKey(kImageReferenceOrder); }
void ImageReference::setOrder(OptionalInteger v) { setValue(optionalValue(std::move(v)), kImageReferenceOrder); }

// There are three states here: absent, false and true. Using the result directly as a condition
// asks whether a value is present, so a stored false would pass; compare the contained value
// instead.
OptionalBool Entry::useHost() const { return boolForKey(kEntryUseHost); }
void Entry::setUseHost(OptionalBool v) { setValue(optionalValue(std::move(v)), kEntryUseHost); }

// An absent latitude is nullopt, not 0.0, which is a real coordinate.
OptionalNumber GeoPoint::lat() const { return doubleForKey(kGeoPointLat); }
void GeoPoint::setLat(OptionalNumber v) { setValue(optionalValue(std::move(v)), kGeoPointLat); }

OptionalNumber GeoPoint::lng() const { return doubleForKey(kGeoPointLng); }
void GeoPoint::setLng(OptionalNumber v) { setValue(optionalValue(std::move(v)), kGeoPointLng); }
// Taking plain doubles means this can set a position but not clear one; for that, pass nullopt to
// setLat() and setLng().
void GeoPoint::setLatLng(double lat, double lng) {
    foundation::Value latitude(lat), longitude(lng);
    setValuesForKeys({{kGeoPointLat, latitude}, {kGeoPointLng, longitude}});
}

OptionalDate Feed::expirationDate() const { return dateForKey(kFeedExpirationDate); }
void Feed::setExpirationDate(OptionalDate v) { setValue(optionalValue(std::move(v)), kFeedExpirationDate); }

OptionalDate Entry::expirationDate() const { return dateForKey(kEntryExpirationDate); }
void Entry::setExpirationDate(OptionalDate v) { setValue(optionalValue(std::move(v)), kEntryExpirationDate); }

OptionalDate ImageReference::lastModifiedDate() const { return dateForKey(kImageReferenceLastModifiedDate); }
void ImageReference::setLastModifiedDate(OptionalDate v) { setValue(optionalValue(std::move(v)), kImageReferenceLastModifiedDate); }

// Relationships are addressed by name rather than through an attribute key. The name must be one
// the model declares for this entity, and the class given to objectAs must fit the entity it
// points to.
std::shared_ptr<FeedGeoPoint> Feed::geoPoint() const { return objectAs<FeedGeoPoint>("geoPoint"); }
void Feed::setGeoPoint(const std::shared_ptr<FeedGeoPoint>& v) { setObject(v, "geoPoint"); }

// Entry::didSave() reads this and fullSizedImage() on an entry that is already deleted, to find
// the files to remove, so both must still answer at that point.
std::shared_ptr<EntryImageReference> Entry::thumbnailImage() const { return objectAs<EntryImageReference>("thumbnailImage"); }
void Entry::setThumbnailImage(const std::shared_ptr<EntryImageReference>& v) { setObject(v, "thumbnailImage"); }

std::shared_ptr<EntryImageReference> Entry::fullSizedImage() const { return objectAs<EntryImageReference>("fullSizedImage"); }
void Entry::setFullSizedImage(const std::shared_ptr<EntryImageReference>& v) { setObject(v, "fullSizedImage"); }

std::shared_ptr<Feed> Entry::feed() const { return objectAs<Feed>("feed"); }
void Entry::setFeed(const std::shared_ptr<Feed>& v) { setObject(v, "feed"); }

std::shared_ptr<EntryGeoPoint> Entry::geoPoint() const { return objectAs<EntryGeoPoint>("geoPoint"); }
void Entry::setGeoPoint(const std::shared_ptr<EntryGeoPoint>& v) { setObject(v, "geoPoint"); }

// The owner is declared on the subclasses and not on Link, since a FeedLink belongs to a Feed and
// an EntryLink to an Entry. Code that holds a plain Link cannot ask for its owner.
std::shared_ptr<Feed> FeedLink::feed() const { return objectAs<Feed>("feed"); }
void FeedLink::setFeed(const std::shared_ptr<Feed>& v) { setObject(v, "feed"); }

std::shared_ptr<Entry> EntryLink::entry() const { return objectAs<Entry>("entry"); }
void EntryLink::setEntry(const std::shared_ptr<Entry>& v) { setObject(v, "entry"); }

std::shared_ptr<Entry> EntryGeoPoint::entry() const { return objectAs<Entry>("entry"); }
void EntryGeoPoint::setEntry(const std::shared_ptr<Entry>& v) { setObject(v, "entry"); }

std::shared_ptr<Feed> FeedGeoPoint::feed() const { return objectAs<Feed>("feed"); }
void FeedGeoPoint::setFeed(const std::shared_ptr<Feed>& v) { setObject(v, "feed"); }

// The vector is the caller's own: adding to it or sorting it does not change the relationship. Its
// sequence means nothing; use entriesInOriginalOrder() for the order of the source.
std::vector<std::shared_ptr<Entry>> Feed::entries() const { return objectsAs<Entry>("entries"); }
// The positions in the vector are not kept, so give the entries their `order` if the sequence
// matters. The same holds for addEntriesObject() and for both kinds of links.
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
    // A function-local static is initialised once even when several threads make the first call
    // together; the others wait until the lambda has returned. If it throws, the next call builds
    // the model again.
    static const std::shared_ptr<const store::ManagedObjectModel> model = [] {
        auto m = std::make_shared<store::ManagedObjectModel>();
        // A feed owns its entries and links, and an entry its links, position and image records:
        // deleting the owner deletes them (and, through the image records, their files).
        m->addEntity("Feed", store::newObject<Feed>)
            .addAttribute("key", AttributeType::String)
            .addAttribute("url", AttributeType::String)
            .addAttribute("host", AttributeType::String)
            .addAttribute("expirationDate", AttributeType::Date)
            .addToMany("entries", "Entry", "feed", DeleteRule::Cascade)
            .addToMany("links", "FeedLink", "feed", DeleteRule::Cascade)
            .addToOne("geoPoint", "FeedGeoPoint", "feed", DeleteRule::Cascade);
        // The third argument of a relationship names its counterpart on the other entity, so the
        // two declarations must mirror each other: Feed.entries names "feed", and Entry.feed names
        // "entries". Cascade is given on the owner's side; the relationships back to an owner pass
        // no rule. Both image relationships lead to EntryImageReference, which declares no
        // relationship back.
        m->addEntity("Entry", store::newObject<Entry>)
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
        // The shared link attributes are declared once here, and FeedLink and EntryLink take them
        // over by naming "Link" as their parent.
        m->addEntity("Link", store::newObject<Link>)
            .setAbstract(true)
            .addAttribute("href", AttributeType::String)
            .addAttribute("rel", AttributeType::String)
            .addAttribute("type", AttributeType::String)
            .addAttribute("title", AttributeType::String)
            .addAttribute("order", AttributeType::Integer);
        // The parent named here must match the C++ base class, because the inherited accessors,
        // such as href(), look for the parent's attributes in this entity.
        m->addEntity("FeedLink", store::newObject<FeedLink>, "Link").addToOne("feed", "Feed", "links");
        m->addEntity("EntryLink", store::newObject<EntryLink>, "Link").addToOne("entry", "Entry", "links");
        // Double is what doubleForKey() in lat() and lng() reads; changing the type here means
        // changing those accessors too.
        m->addEntity("GeoPoint", store::newObject<GeoPoint>)
            .setAbstract(true)
            .addAttribute("lat", AttributeType::Double)
            .addAttribute("lng", AttributeType::Double);
        // This is to-one on both sides, so an entry has at most one position and a position one
        // entry.
        m->addEntity("EntryGeoPoint", store::newObject<EntryGeoPoint>, "GeoPoint")
            .addToOne("entry", "Entry", "geoPoint");
        m->addEntity("FeedGeoPoint", store::newObject<FeedGeoPoint>, "GeoPoint")
            .addToOne("feed", "Feed", "geoPoint");
        m->addEntity("ImageReference", store::newObject<ImageReference>)
            .setAbstract(true)
            .addAttribute("fileName", AttributeType::String)
            .addAttribute("URLString", AttributeType::String)
            .addAttribute("lastModifiedDate", AttributeType::Date)
            .addAttribute("order", AttributeType::Integer);
        // It adds nothing to its parent but has to exist: ImageReference is abstract, and the two
        // image relationships of Entry need an entity that can be created.
        m->addEntity("EntryImageReference", store::newObject<EntryImageReference>, "ImageReference");
        // This has to follow the last addEntity. The entities refer to each other by name, and
        // some names come before their entity: Feed mentions "Entry" and "FeedLink" before either
        // is added.
        m->finalize();
        // Moving `m` into a pointer to const leaves no handle through which the finished model
        // could still be changed.
        return std::shared_ptr<const store::ManagedObjectModel>(std::move(m));
    }();
    // Callers get a shared pointer to the one model, and the static keeps its own share, so the
    // model outlives any store that lets go of it.
    return model;
}

} // namespace quillan::content
