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

    // The record a request for (scheme, host, port) sends over: the one it `remembered` from an
    // earlier run (before a redirect, say) while that is for the same server and not expired;
    // else the last idle record for the server; else a new one. The stream last opened on a
    // reused record comes back in `previousStream`, to be closed once the new one is open.
    ConnectionRecordPtr choose(const ConnectionRecordPtr& remembered, const std::string& scheme,
                               const std::string& host, int port,
                               std::shared_ptr<network::HTTPReadStream>* previousStream);
    // The record is idle again, open until `expires`.
    void release(const ConnectionRecordPtr& record, foundation::Date expires);
    // The record's connection can carry nothing more: it leaves the pool.
    void remove(const ConnectionRecordPtr& record);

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
