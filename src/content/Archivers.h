#pragma once
// Keyed-archive files under Documents: archived feeds in "feed_archives" and named objects in
// "archived_objects", each file named by the MD5 of a title or name. The archive is taken on
// the caller's thread (the objects stay on the thread that owns them) and written on a thread
// of its own; nothing is reported back, a failed write is logged as "Write Object Failed.".
// Writes of one file land in the order they were asked for.

#include "src/content/Entities.h"

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Value.h"
#include "platform/store/Context.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::content {

class FeedArchiver {
public:
    FeedArchiver() = default;
    ~FeedArchiver();
    FeedArchiver(const FeedArchiver&) = delete;
    FeedArchiver& operator=(const FeedArchiver&) = delete;

    const std::shared_ptr<Feed>& feed() const { return feed_; }
    void setFeed(std::shared_ptr<Feed> feed) { feed_ = std::move(feed); }
    // The MD5 name of the last title used.
    const std::string& title() const { return title_; }

    // Archives the feed with its links and entries (their links, positions and image records)
    // to Documents/feed_archives/<MD5 of title>, in the background.
    void archiveWithFeed(const std::shared_ptr<Feed>& feed, const std::string& title);
    // The feed archived under the title, or nullptr when the file is missing or unreadable. The
    // feed lives in a scratch context of this archiver that is never saved: it is readable while
    // the archiver lives.
    std::shared_ptr<Feed> unarchiveWithTitle(const std::string& title);
    // Removes Documents/feed_archives with everything in it; a missing folder or a failure is
    // ignored.
    static void removeAllArchivedData();

    // Blocks until every background archive write of the process has ended (shutdown, tests).
    static void waitUntilAllWritesAreFinished();

private:
    std::shared_ptr<Feed> feed_;
    std::string title_;
    std::shared_ptr<store::ManagedObjectContext> scratch_;
};

class ObjectArchiver {
public:
    // Archives the object to Documents/archived_objects/<MD5 of name>, in the background.
    ObjectArchiver(std::shared_ptr<const foundation::Coding> object, const std::string& name);
    ObjectArchiver(foundation::Value object, const std::string& name);

    const std::shared_ptr<const foundation::Coding>& object() const { return object_; }
    const foundation::Value& value() const { return value_; }
    const std::string& path() const { return path_; }

    // Removes Documents/archived_objects with everything in it; failures are ignored.
    static void removeAllArchivedData();

private:
    std::shared_ptr<const foundation::Coding> object_;
    foundation::Value value_;
    std::string path_;
};

class ObjectUnarchiver {
public:
    // The coded object archived under the name; nullptr for an empty name (without touching the
    // disk), a missing file or an unreadable archive.
    static std::shared_ptr<foundation::Coding> getObjectWithName(const std::string& name);
    // The plain value archived under the name; nullopt in the same cases.
    static std::optional<foundation::Value> getValueWithName(const std::string& name);
};

} // namespace quillan::content
