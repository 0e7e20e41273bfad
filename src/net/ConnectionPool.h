#pragma once
// The pool of persistent connections: one record per connection a request left open, so that a
// later request to the same server (scheme, host and port) sends over it instead of opening
// another. Records are reused while idle and until they expire; the platform shares one socket
// among the streams that carry a record's id.
//
// Everything here, and the count of requests whose streams are running, is guarded by
// connectionsLock, which requests on the network thread and synchronous ones on other threads
// share. Callers that change a record they hold take it themselves.

#include "platform/foundation/Date.h"
#include "platform/network/HTTPReadStream.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillan::net {

// One open connection.
struct ConnectionRecord {
    long long id = 0;
    std::string host;
    int port = 0;
    std::string scheme;
    std::optional<unsigned long long> request;       // the request using it; none when idle
    std::shared_ptr<network::HTTPReadStream> stream; // the stream last opened on it
    std::optional<foundation::Date> expires;
};
using ConnectionRecordPtr = std::shared_ptr<ConnectionRecord>;

class ConnectionPool {
public:
    static ConnectionPool& shared();
    std::recursive_mutex& connectionsLock() { return connectionsLock_; }

    // Closes and forgets every idle record whose time has come.
    void expire();

    // The record request `requestID` sends over for (scheme, host, port), now held by it: the one
    // it `remembered` from an earlier run (before a redirect, say) while that is for the same
    // server, not expired and not held by another request; else the last idle record for the
    // server; else a new one. The stream last opened on a reused record comes back in
    // `previousStream`, to be closed once the new one is open.
    ConnectionRecordPtr choose(const ConnectionRecordPtr& remembered, unsigned long long requestID,
                               const std::string& scheme, const std::string& host, int port,
                               std::shared_ptr<network::HTTPReadStream>* previousStream);
    // Request `requestID` is done with the record: idle again, open until `expires`. A record
    // another request took meanwhile stays as that request has it.
    void release(const ConnectionRecordPtr& record, unsigned long long requestID, foundation::Date expires);
    // The record's connection can carry nothing more for request `requestID`: it leaves the pool,
    // unless another request took it meanwhile (then the connection is that request's to judge).
    void remove(const ConnectionRecordPtr& record, unsigned long long requestID);

    // Forgets every record and hands back their streams, to be closed on the thread they run on
    // (the network thread, as it stops).
    std::vector<std::shared_ptr<network::HTTPReadStream>> takeAllStreams();

    std::size_t size();
    // A new request's serial (the first is 1).
    unsigned long long nextRequestID();

private:
    ConnectionPool() = default;

    std::recursive_mutex connectionsLock_;
    std::vector<ConnectionRecordPtr> records_;
    long long nextConnectionNumberToCreate_ = 0;
    unsigned long long nextRequestID_ = 0;
};

} // namespace quillan::net
