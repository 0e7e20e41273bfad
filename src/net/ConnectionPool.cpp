/*
 * Keeps track of open connections so that requests to one server can take turns on them. A request
 * gets its record from choose, which marks it as held; release makes it idle with a new expiry,
 * and remove drops it from the pool. Expire later closes the idle ones. A request may keep its
 * pointer after losing the record to another, so ownership is checked again whenever a record is
 * given back.
 */
#include "src/net/ConnectionPool.h"

#include <algorithm>

namespace quillan::net {

using foundation::Date;

ConnectionPool& ConnectionPool::shared() {
    // Never destroyed: the network thread may still use it while the process exits.
    static auto* pool = new ConnectionPool();
    return *pool;
}

void ConnectionPool::expire() {
    std::lock_guard lock(connectionsLock_);
    const Date now = Date::now();
    // Two kinds of record survive whatever the time: one in use, and one with no expiry date. The
    // stream is closed before its record is erased.
    std::erase_if(records_, [&](const ConnectionRecordPtr& record) {
        if (record->request || !record->expires || *record->expires > now) return false;
        if (record->stream) record->stream->closeConnection();
        return true;
    });
}

std::vector<std::shared_ptr<network::HTTPReadStream>> ConnectionPool::takeAllStreams() {
    std::lock_guard lock(connectionsLock_);
    std::vector<std::shared_ptr<network::HTTPReadStream>> streams;
    // Streams are moved out, so a request that still holds a record finds no stream in it
    // afterwards.
    for (auto& record : records_)
        if (record->stream) streams.push_back(std::move(record->stream));
    records_.clear();
    return streams;
}

namespace {
// Whether a request other than `requestID` sends over the record now.
bool heldByAnother(const ConnectionRecord& record, unsigned long long requestID) {
    return record.request && *record.request != requestID;
}
} // namespace

ConnectionRecordPtr ConnectionPool::choose(const ConnectionRecordPtr& remembered, unsigned long long requestID,
                                           const std::string& scheme, const std::string& host, int port,
                                           std::shared_ptr<network::HTTPReadStream>* previousStream) {
    std::lock_guard lock(connectionsLock_);
    auto sameServer = [&](const ConnectionRecord& r) { return r.host == host && r.scheme == scheme && r.port == port; };
    ConnectionRecordPtr record;
    // A record this request left idle (waiting for credentials, say) may have been taken by
    // another meanwhile: starting on it would close that request's stream under it.
    if (remembered && sameServer(*remembered) && !heldByAnother(*remembered, requestID)) {
        if (remembered->expires && *remembered->expires < Date::now()) std::erase(records_, remembered);
        else record = remembered;
    }
    if (!record) {
        // There is no break, so later matches overwrite earlier ones: with idle matches at
        // positions 0 and 3, the record at 3 is taken.
        for (const auto& candidate : records_)
            if (!candidate->request && sameServer(*candidate)) record = candidate; // the last one wins
    }
    if (record && record->stream && previousStream) *previousStream = record->stream;
    if (!record) {
        record = std::make_shared<ConnectionRecord>();
        record->id = ++nextConnectionNumberToCreate_;
        record->host = host;
        record->port = port;
        record->scheme = scheme;
        records_.push_back(record);
    }
    // Marked before the lock is let go, so no other thread can choose the same record in between.
    record->request = requestID;
    return record;
}

void ConnectionPool::release(const ConnectionRecordPtr& record, unsigned long long requestID, Date expires) {
    if (!record) return;
    std::lock_guard lock(connectionsLock_);
    if (heldByAnother(*record, requestID)) return;
    record->request.reset();
    record->expires = expires;
}

void ConnectionPool::remove(const ConnectionRecordPtr& record, unsigned long long requestID) {
    if (!record) return;
    std::lock_guard lock(connectionsLock_);
    // When another request holds the record, neither the pool nor its holder mark may change.
    if (heldByAnother(*record, requestID)) return;
    record->request.reset();
    std::erase(records_, record);
}

std::size_t ConnectionPool::size() {
    std::lock_guard lock(connectionsLock_);
    return records_.size();
}

unsigned long long ConnectionPool::nextRequestID() {
    std::lock_guard lock(connectionsLock_);
    return ++nextRequestID_;
}

} // namespace quillan::net
