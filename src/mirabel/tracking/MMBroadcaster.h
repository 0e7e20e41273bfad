#pragma once
// Uploads queued tracking events and carries out what the tracking server answers. The events
// are grouped into runs, wrapped in a BroadcastData record, written in the Thrift binary
// protocol, compressed with zlib, Base64-encoded for the default form, and posted as a multipart
// form with the device's and app's identification. The reply is a short text or an
// ECActionResponse that confirms events (only those of the upload it answers), changes the
// upload interval and endpoint, hands out tokens, carries a version message, stops tracking, or
// passes instructions to the ad cache. The plain "version 1" form is kept for old servers.
//
// One upload at a time: after a failure (no request, no connection, a failed connection or
// synchronous send) none follows in this process and the events wait for the next one. Only a
// 2xx reply of at most 1 MiB is acted on. Main thread only.

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"
#include "platform/network/URLConnection.h"
#include "platform/network/URLRequest.h"
#include "src/mirabel/tracking/MirabelEvent.h"
#include "src/mirabel/tracking/MirabelTrackedEventDatabase.h"
#include "src/mirabel/tracking/WireRecords.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillan::mirabel {

inline constexpr const char* kBroadcastTypeKey = "MMBroadcastType";
inline constexpr const char* kDefaultBroadcastType = "v2m";
inline constexpr const char* kBroadcastClientTokenKey = "MMBroadcastClientToken";
inline constexpr const char* kLastRunLastEventTimeKey = "MMLastRunLastEventTime";
inline constexpr const char* kSendClearDeviceIDKey = "MMSendClearDeviceID";

// RFC 4648 Base64 with "=" padding and no line breaks.
std::string base64Encoding2(std::span<const std::uint8_t> data);

class MMBroadcaster : public network::URLConnectionDelegate, public std::enable_shared_from_this<MMBroadcaster> {
public:
    static constexpr const char* kBoundary = "0xKhTmLbOuNdArY";
    static constexpr std::size_t kMaximumReplyLength = 1024 * 1024;
    // What the server may acknowledge in one reply (the reply decoder's list bound): no upload
    // carries more events.
    static constexpr std::size_t kMaximumEventsPerUpload = 65536;

    static std::shared_ptr<MMBroadcaster> sharedInstance();
    // A fresh broadcaster, token and formatter next time (tests).
    static void resetForTesting();

    // Where ad instructions from a reply go (the ad cache registers itself); without a handler
    // they are ignored.
    using AdInstructionsHandler = std::function<void(const std::vector<std::string>&)>;
    static void setAdInstructionsHandler(AdInstructionsHandler handler);

    void sendEvents(const std::vector<MirabelTrackedEvent>& events);
    // Blocks the calling thread until the reply came, failed or timed out.
    void sendEventsSynchronously(const std::vector<MirabelTrackedEvent>& events);
    bool available() const { return available_; }
    // An asynchronous upload is waiting for its reply.
    bool isUploading() const { return connection_ != nullptr; }

    // The upload request of the type "MMBroadcastType" names ("v2m" when unset).
    std::optional<network::URLRequest> URLRequestForEvents(const std::vector<MirabelTrackedEvent>& events);
    std::optional<network::URLRequest> V2M_URLRequestForEvents(const std::vector<MirabelTrackedEvent>& events);
    std::optional<network::URLRequest> V2Z_URLRequestForEvents(const std::vector<MirabelTrackedEvent>& events);
    std::optional<network::URLRequest> compressedURLRequestForEvents(const std::vector<MirabelTrackedEvent>& events,
                                                                     bool dataIsMIME64);
    std::optional<network::URLRequest> V1_URLRequestForEvents(const std::vector<MirabelTrackedEvent>& events);

    BroadcastData broadcastDataForEvents(const std::vector<MirabelTrackedEvent>& events);
    std::vector<Run> runDataForEvents(std::span<const MirabelTrackedEvent> events);
    std::vector<Run> runDataForLegacyEvents(std::span<const MirabelTrackedEvent> events);
    Run runObjectForEvents(std::span<const MirabelTrackedEvent> events);
    Run defaultRunObjectFromFirstEvent(const MirabelTrackedEvent& event);

    // One text or binary part; nothing for a missing or empty value.
    static void addString(const std::string& name, const std::optional<std::string>& value, foundation::Data& body,
                          const std::string& boundary);
    static void addData(const std::string& name, std::span<const std::uint8_t> value, foundation::Data& body,
                        const std::string& boundary);

    // The upload a reply answers: only these rows can be confirmed by it.
    void setEventsInFlight(const std::vector<MirabelTrackedEvent>& events);
    void processReceivedData(const foundation::Data& data);
    // Decodes the bundle's "ECResponse.thrifty" (diagnostics).
    std::optional<ECActionResponse> fakeResponse();

    std::optional<foundation::Date> lastRunLastEventTime() const;
    void setLastRunLastEventTime(const std::optional<foundation::Date>& date);

    static std::string broadcastURL();
    static std::string broadcastClientToken();
    static void setBroadcastClientToken(const std::string& token);
    static bool sendClearDeviceID();
    static void setSendClearDeviceID(bool send);
    // "yyyy-MM-dd'T'HH:mm:ssZ" in the device's time zone, e.g. 2010-06-14T09:30:00+0200.
    static std::string iso8601stringFromDate(foundation::Date date);

    // URL connection delegate.
    void didReceiveResponse(const std::shared_ptr<network::URLConnection>& connection,
                            const network::URLResponse& response) override;
    void didReceiveData(const std::shared_ptr<network::URLConnection>& connection, const foundation::Data& data) override;
    void connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>& connection) override;
    void didFailWithError(const std::shared_ptr<network::URLConnection>& connection,
                          const foundation::Error& error) override;

    MMBroadcaster() = default;

private:
    bool acceptsReply(int statusCode);
    void markDeliveredRunStarts(const ECActionResponse& reply,
                                const std::vector<MirabelTrackedEventDatabase::SentRow>& sent);

    bool available_ = true;
    std::optional<foundation::Data> receivedData_;
    std::shared_ptr<network::URLConnection> connection_;
    int statusCode_ = 0;
    std::vector<MirabelTrackedEventDatabase::SentRow> inFlight_;
};

} // namespace quillan::mirabel
