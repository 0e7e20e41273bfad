// The replies of every service and ad network that are not plain JSON or property lists (those are
// in json.cpp and plists.cpp): Twitter, SocialNet and the link shortener (XML), the analytics SDK's
// ad stream, Mirabel's wire records, its tracking server's instructions and its ad bundles (zip),
// Meridian's answers and Veltro's identifier and colours, Banzo's flex ad markup.
#include "bench/scaling/Check.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Image.h"
#include "platform/ui/View.h"
#include "src/ads/banzo/BanzoAd.h"
#include "src/ads/banzo/BanzoFlexAd.h"
#include "src/ads/banzo/BanzoURLDownload.h"
#include "src/ads/meridian/MMAd.h"
#include "src/ads/veltro/VADCrypto.h"
#include "src/ads/veltro/VADUtilities.h"
#include "src/formats/JSONDeserializer.h"
#include "src/kestrel/KestrelFileCache.h"
#include "src/kestrel/ads/KestrelAdAssignment.h"
#include "src/kestrel/ads/KestrelAdParser.h"
#include "src/mirabel/ads/MMCachedAdDatabase.h"
#include "src/mirabel/ads/MirabelAdServer.h"
#include "src/mirabel/tracking/MMBroadcaster.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"
#include "src/mirabel/tracking/MirabelTrackedEventDatabase.h"
#include "src/mirabel/tracking/WireRecords.h"
#include "src/social/ShareSettings.h"
#include "src/social/socialnet/SNRequest.h"
#include "src/social/twitter/TwitterLibXMLParser.h"
#include "src/social/twitter/TwitterXMLParser.h"

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace quillan::scaling {

namespace {

class TwitterAnswers : public social::TwitterParserDelegate {
public:
    void parsingSucceededForRequest(const std::string&, int, const foundation::Array&) override {}
    void parsingFailedForRequest(const std::string&, int, const foundation::Error&) override {}
};

std::string statuses(const std::string& inside) { return "<?xml version=\"1.0\"?><statuses>" + inside + "</statuses>"; }

const char* const kStatus = "<status><created_at>Wed Aug 27 13:08:45 +0000 2008</created_at><id>1</id><text>a &amp;gt; b</text>"
                            "<truncated>false</truncated><user><id>7</id><name>n</name><protected>true</protected></user>"
                            "</status>";

void readTwitter(const std::string& xml) {
    static auto answers = std::make_shared<TwitterAnswers>();
    (void)social::TwitterStatusesParser::parserWithXML(foundation::Data(xml.begin(), xml.end()), answers, "id", 0, 0);
}

void readTwitterTyped(const std::string& xml) {
    static auto answers = std::make_shared<TwitterAnswers>();
    (void)social::TwitterStatusesLibXMLParser::parserWithXML(foundation::Data(xml.begin(), xml.end()), answers, "id", 0, 0,
                                                             "http://h.example/");
}

void readSocialNet(const std::string& xml) {
    foundation::Error error;
    (void)social::SNRequest::parseXMLResponse(foundation::Data(xml.begin(), xml.end()), "api.socialnet.example", &error);
}

std::string socialNet(const std::string& inside) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><fql_query_response list=\"true\">" + inside + "</fql_query_response>";
}

void readShortLink(const std::string& xml) {
    (void)social::shortLinkFromReply(foundation::Data(xml.begin(), xml.end()), "http://news.example/long");
}

std::string shortener(const std::string& before) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><bitly><errorCode>0</errorCode>" + before +
           "<results><nodeKeyVal><shortUrl>http://bit.example/1a2b</shortUrl></nodeKeyVal></results></bitly>";
}

// The analytics SDK's ad stream: big-endian chunks of a tag and a length.
std::string be(std::uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i) & 0xFF);
    return out;
}
std::string chunk(std::uint16_t tag, const std::string& payload) { return be(tag, 2) + be(payload.size(), 4) + payload; }
std::string kestrelString(const std::string& text) { return be(text.size(), 2) + text; }
std::string kestrelAd(std::uint64_t id) {
    return be(id, 8) + be(5, 8) + kestrelString("Sky Maps") + kestrelString("Orbit") + be(0, 8) + be(0, 8) + be(0, 1);
}

void readKestrel(const std::string& bytes) {
    static const bool ready = [] {
        kestrel::KestrelImageCache::createInstanceWithFileCache(kestrel::KestrelFileCache::createInstanceWithApiKey("SCALE"));
        return true;
    }();
    (void)ready;
    foundation::Data data(bytes.begin(), bytes.end());
    auto parser = std::make_shared<kestrel::KestrelAdParser>();
    if (parser->parseData(&data)) {
        (void)parser->hookWithName("home");
        (void)parser->adWithHook("home", std::nullopt);
    }
    kestrel::KestrelAdAssignment::resetForTesting();
}

template <class Record> void decode(const std::string& bytes) {
    (void)mirabel::decodeRecord<Record>(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

template <class Record> std::string encoded(const Record& record) {
    const auto data = mirabel::encodeRecord(record);
    return std::string(data.begin(), data.end());
}

// The tracking server's reply to an upload of three events.
void readTrackingReply(const std::string& bytes) {
    static std::shared_ptr<mirabel::MirabelTrackedEventDatabase> queue;
    static std::vector<mirabel::MirabelTrackedEvent> sent;
    if (!queue) {
        queue = std::make_shared<mirabel::MirabelTrackedEventDatabase>(":memory:");
        mirabel::MirabelAnalyticsManager::sharedInstance().setTrackedEventDB(queue);
        for (std::uint32_t id = 1; id <= 3; ++id) {
            auto event = mirabel::MirabelTrackedEvent::blank();
            event.eventID = id;
            event.runID = 7;
            event.eventType = "A";
            event.timestamp = foundation::Date{700000000};
            queue->insertTrackedEventToQueue(event);
            sent.push_back(event);
        }
    }
    mirabel::MMBroadcaster::setAdInstructionsHandler([](const std::vector<std::string>&) {});
    auto broadcaster = mirabel::MMBroadcaster::sharedInstance();
    broadcaster->setEventsInFlight(sent);
    broadcaster->processReceivedData(foundation::Data(bytes.begin(), bytes.end()));
    queue->database().exec("UPDATE v2TrackedEvents SET wasBroadcast = 0;", nullptr);
    auto& manager = mirabel::MirabelAnalyticsManager::sharedInstance();
    if (manager.isShutdown()) manager.setShutdown(false);
    mirabel::MMBroadcaster::resetForTesting();
}

// A zip archive of stored members (name, contents), as an ad bundle comes.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& members) {
    const auto le = [](std::uint64_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
        return out;
    };
    std::string out, directory;
    for (const auto& [name, contents] : members) {
        const std::uint32_t crc = static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(contents.data()), static_cast<uInt>(contents.size())));
        const std::size_t at = out.size();
        const std::string common = le(20, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0x21, 2) + le(crc, 4) +
                                   le(contents.size(), 4) + le(contents.size(), 4) + le(name.size(), 2) + le(0, 2);
        out += le(0x04034b50, 4) + common + name + contents;
        directory += le(0x02014b50, 4) + le(20, 2) + common + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(at, 4) + name;
    }
    const std::size_t start = out.size();
    out += directory;
    out += le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(members.size(), 2) + le(members.size(), 2) +
           le(directory.size(), 4) + le(start, 4) + le(0, 2);
    return out;
}

void readBundle(const std::string& bytes) {
    const std::string folder = scratchHome() + "/bundles";
    const std::string archive = folder + "/bundle.zip";
    static const bool made = (std::filesystem::create_directories(folder), true);
    (void)made;
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
    (void)mirabel::MirabelAdServer::expandZipFileAtPath(archive, folder, "ad");
    std::error_code ignored;
    std::filesystem::remove_all(folder + "/ad", ignored);
}

class FlexAnswers : public banzo::BanzoFlexAdDelegate {
public:
    void flexAdDidLoad(const std::shared_ptr<banzo::BanzoFlexAd>&) override {}
    void flexAdDidFailLoadWithError(const std::shared_ptr<banzo::BanzoFlexAd>&, const std::optional<foundation::Error>&) override {}
};

void readFlexAd(const std::string& json) {
    static const bool ready = [] {
        static const foundation::Data png = *ui::Image::filled(2, 2, 1, 2, 3)->pngRepresentation();
        banzo::BanzoURLDownload::answerAllForTesting(
            [](const std::string&, const std::optional<foundation::Data>&) -> std::optional<foundation::Data> { return png; });
        return true;
    }();
    (void)ready;
    static auto answers = std::make_shared<FlexAnswers>();
    // The markup comes in the ad's reply, read with its cap.
    auto markup = formats::JSONDeserializer(formats::JSONLimits::capped(banzo::BanzoAd::kMaximumAdReplyLength))
                      .deserializeAsDictionary(foundation::Data(json.begin(), json.end()));
    if (!markup) return;
    {
        auto ad = banzo::BanzoFlexAd::create(*markup, answers, {}, ui::Rect(0, 0, 320, 48));
        ad->applicationWillTerminate();
    }
    for (int i = 0; i < 100 && foundation::backgroundWorkCount() != 0; ++i)
        foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Date::now(), true);
    // The records the platform keeps for tests would grow from one read to the next.
    ui::View::clearCommittedAnimations();
    ui::Application::sharedApplication().reset();
}

} // namespace

void addServiceReaders(Registry& r) {
    const char* const twitter = "Twitter reply (TwitterStatusesParser, the engine's)";
    const char* const twitterDoor = "2 MiB reply";
    constexpr std::size_t kTwitterReply = social::kTwitterMaximumReplyLength;
    r.add({twitter, "n statuses", [](std::size_t n) { return statuses(repeat(kStatus, n)); }, readTwitter, kTwitterReply, twitterDoor});
    r.add({twitter, "status of n fields", [](std::size_t n) { return statuses("<status>" + numbered("<f%>v</f%>", n) + "</status>"); },
           readTwitter, kTwitterReply, twitterDoor});
    r.add({twitter, "text of n references",
           [](std::size_t n) { return statuses("<status><text>" + repeat("&amp;amp;", n) + "</text></status>"); }, readTwitter,
           kTwitterReply, twitterDoor});
    r.add({twitter, "n nested elements",
           [](std::size_t n) { return statuses("<status>" + nest("<user>", "x", "</user>", n) + "</status>"); }, readTwitter,
           kTwitterReply, twitterDoor});
    r.add({twitter, "n namespace declarations in scope of n tags",
           [](std::size_t n) {
               std::string out = "<?xml version=\"1.0\"?><statuses>";
               std::size_t depth = 0;
               for (std::size_t declared = 0; declared < n; ++depth) {
                   out += "<status";
                   for (int i = 0; i < 500 && declared < n; ++i, ++declared)
                       out += " xmlns:p" + std::to_string(declared) + "=\"u" + std::to_string(declared) + "\"";
                   out += ">";
               }
               out += repeat("<id/>", n);
               out += repeat("</status>", depth);
               return out + "</statuses>";
           },
           readTwitter, kTwitterReply, twitterDoor});
    const char* const typed = "Twitter reply (TwitterStatusesLibXMLParser, typed)";
    r.add({typed, "n statuses", [](std::size_t n) { return statuses(repeat(kStatus, n)); }, readTwitterTyped, kTwitterReply, twitterDoor});
    r.add({typed, "status of n fields", [](std::size_t n) { return statuses("<status>" + numbered("<f%>v</f%>", n) + "</status>"); },
           readTwitterTyped, kTwitterReply, twitterDoor});

    const char* const sn = "SocialNet reply (SNRequest::parseXMLResponse)";
    constexpr std::size_t kSocialNetReply = social::SNRequest::kMaximumReplyLength;
    r.add({sn, "n users", [](std::size_t n) { return socialNet(repeat("<user><first_name>Ana</first_name><status xsi:nil=\"true\"/></user>", n)); },
           readSocialNet, kSocialNetReply, "1 MiB reply"});
    r.add({sn, "n nested lists",
           [](std::size_t n) { return socialNet(nest("<a list=\"true\">", "<b>x</b>", "</a>", n)); }, readSocialNet, kSocialNetReply,
           "1 MiB reply"});
    r.add({sn, "user of n fields", [](std::size_t n) { return socialNet("<user>" + numbered("<f%>v</f%>", n) + "</user>"); },
           readSocialNet, kSocialNetReply, "1 MiB reply"});
    r.add({sn, "user of one field n times", [](std::size_t n) { return socialNet("<user>" + repeat("<f>v</f>", n) + "</user>"); },
           readSocialNet, kSocialNetReply, "1 MiB reply"});

    const char* const shortLink = "link shortener's reply (shortLinkFromReply)";
    r.add({shortLink, "n elements before the link", [](std::size_t n) { return shortener(repeat("<x>y</x>", n)); }, readShortLink,
           social::kShortenerReplyLength, "64 KiB reply"});
    r.add({shortLink, "n links", [](std::size_t n) {
               return "<?xml version=\"1.0\"?><bitly><results>" +
                      repeat("<nodeKeyVal><shortUrl>http://bit.example/x</shortUrl></nodeKeyVal>", n) + "</results></bitly>";
           },
           readShortLink, social::kShortenerReplyLength, "64 KiB reply"});

    const char* const kestrelAds = "analytics ad stream (KestrelAdParser::parseData)";
    const char* const kestrelDoor = "1 MiB reply";
    constexpr std::size_t kKestrelReply = kestrel::KestrelAdParser::kMaximumReplyLength;
    r.add({kestrelAds, "block of n ads",
           [](std::size_t n) {
               std::string ads;
               for (std::size_t i = 0; i < n; ++i) ads += kestrelAd(100 + i);
               return chunk(0x0102, be(7, 4)) + chunk(0x0103, be(1, 1) + be(std::min<std::size_t>(n, 65535), 2) + ads) +
                      chunk(0x0108, "");
           },
           readKestrel, kKestrelReply, kestrelDoor});
    r.add({kestrelAds, "n hooks",
           [](std::size_t n) {
               std::string hooks;
               for (std::size_t i = 0; i < n; ++i) hooks += kestrelString("h" + std::to_string(i)) + be(1, 1) + be(0, 1);
               return chunk(0x0102, be(7, 4)) + chunk(0x0103, be(1, 1) + be(1, 2) + kestrelAd(1)) +
                      chunk(0x0107, be(n, 4) + hooks) + chunk(0x0108, "");
           },
           readKestrel, kKestrelReply, kestrelDoor});
    r.add({kestrelAds, "one hook n times",
           [](std::size_t n) {
               std::string hooks;
               for (std::size_t i = 0; i < n; ++i) hooks += kestrelString("home") + be(1, 1) + be(0, 1);
               return chunk(0x0102, be(7, 4)) + chunk(0x0103, be(1, 1) + be(1, 2) + kestrelAd(1)) +
                      chunk(0x0107, be(n, 4) + hooks) + chunk(0x0108, "");
           },
           readKestrel, kKestrelReply, kestrelDoor});
    r.add({kestrelAds, "n image entries",
           [](std::size_t n) {
               std::string entries;
               for (std::size_t i = 0; i < n; ++i) entries += be(i, 8) + be(1, 2);
               return chunk(0x0102, be(7, 4)) + chunk(0x010C, be(n, 4) + entries) + chunk(0x0108, "");
           },
           readKestrel, kKestrelReply, kestrelDoor});
    r.add({kestrelAds, "hook of n entries",
           [](std::size_t n) {
               std::string entries;
               for (std::size_t i = 0; i < n; ++i) entries += be(0x0701 + i % 4096, 2) + be(i, 8);
               return chunk(0x0102, be(7, 4)) +
                      chunk(0x010E, be(1, 2) + kestrelString("home") + be(std::min<std::size_t>(n, 65535), 2) + entries) +
                      chunk(0x0108, "");
           },
           readKestrel, kKestrelReply, kestrelDoor});
    r.add({kestrelAds, "n unknown chunks",
           [](std::size_t n) { return chunk(0x0102, be(7, 4)) + repeat(chunk(0x0200, "ab"), n) + chunk(0x0108, ""); },
           readKestrel, kKestrelReply, kestrelDoor});
    r.add({kestrelAds, "n version chunks",
           [](std::size_t n) { return repeat(chunk(0x0102, be(7, 4)), n) + chunk(0x0108, ""); }, readKestrel, kKestrelReply, kestrelDoor});

    const char* const slotZero = "Mirabel ad server's list (decodeRecord<MMSlotZeroResponse>)";
    r.add({slotZero, "n downloads",
           [](std::size_t n) {
               mirabel::MMSlotZeroResponse response;
               std::vector<mirabel::MMAdDownload> downloads(n);
               for (auto& d : downloads) d.__set_adID("ad");
               response.__set_adDownloads(downloads);
               return encoded(response);
           },
           decode<mirabel::MMSlotZeroResponse>, kMiB, "1 MiB reply"});
    r.add({slotZero, "download of n updates",
           [](std::size_t n) {
               mirabel::MMSlotZeroResponse response;
               mirabel::MMAdDownload download;
               std::vector<mirabel::MMAdUpdate> updates(n);
               for (auto& u : updates) u.__set_updateBundleURL("http://h.example/b.zip");
               download.__set_updates(updates);
               response.__set_adDownloads({download});
               return encoded(response);
           },
           decode<mirabel::MMSlotZeroResponse>, kMiB, "1 MiB reply"});
    const char* const tracking = "Mirabel tracking server's reply (MMBroadcaster::processReceivedData)";
    r.add({tracking, "n received events",
           [](std::size_t n) {
               mirabel::ECActionResponse response;
               std::vector<std::string> ids;
               for (std::size_t i = 0; i < n; ++i) ids.push_back(std::to_string(i % 5));
               response.__set_receivedEvents(ids);
               return encoded(response);
           },
           readTrackingReply, kMiB, "1 MiB reply"});
    r.add({tracking, "n received runs",
           [](std::size_t n) {
               mirabel::ECActionResponse response;
               std::vector<std::string> ids;
               for (std::size_t i = 0; i < n; ++i) ids.push_back(std::to_string(i));
               response.__set_receivedRuns(ids);
               return encoded(response);
           },
           readTrackingReply, kMiB, "1 MiB reply"});
    r.add({"Mirabel ad instructions (MMCachedAdDatabase::updateAdInfo)", "n instructions",
           [](std::size_t n) {
               return numbered("<plist version=\"1.0\"><dict><key>adID</key><string>ad-%</string></dict></plist>\n", n);
           },
           [](const std::string& text) {
               static const auto db = [] {
                   auto made = std::make_shared<mirabel::MMCachedAdDatabase>(":memory:");
                   mirabel::MMCachedAdDatabase::setSharedInstance(made);
                   mirabel::MMCachedAd stored;
                   stored.adID = "ad-1";
                   made->updateOrInsertCachedAd(stored);
                   return made;
               }();
               std::vector<std::string> instructions;
               std::size_t start = 0;
               for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
                   instructions.push_back(text.substr(start, end - start));
               db->updateAdInfo(instructions);
           },
           kMiB, "1 MiB reply"});

    const char* const bundle = "Mirabel ad bundle (MirabelAdServer::expandZipFileAtPath)";
    r.add({bundle, "n files",
           [](std::size_t n) {
               std::vector<std::pair<std::string, std::string>> members;
               for (std::size_t i = 0; i < std::min<std::size_t>(n, 65535); ++i) members.emplace_back("f" + std::to_string(i), "x");
               return zipOf(members);
           },
           readBundle, 20 * kMiB, "20 MiB bundle"});
    r.add({bundle, "file of n KiB",
           [](std::size_t n) { return zipOf({{"index.html", std::string(n * kKiB, 'x')}}); }, readBundle, 20 * kMiB,
           "20 MiB bundle"});
    r.add({bundle, "name of n characters",
           [](std::size_t n) { return zipOf({{std::string(std::min<std::size_t>(n, 65535), 'a'), "x"}}); }, readBundle,
           20 * kMiB, "20 MiB bundle (a name: 65,535 bytes, the most a zip's field holds)", false, 16, 65535});

    r.add({"Meridian ad's answers (MMAd::colorFromAnswer, pointFromAnswer)", "answer of n numbers",
           [](std::size_t n) { return repeat("1.5,", n) + "1"; },
           [](const std::string& text) {
               (void)meridian::MMAd::colorFromAnswer(text);
               (void)meridian::MMAd::pointFromAnswer(text);
               (void)meridian::MMAd::sizeFromAnswer(text);
           },
           2 * kMiB, "a script's answer; 1 s per entry", true});
    r.add({"Meridian ad's transition field (MMAd::transitionFromHeader)", "n characters",
           [](std::size_t n) { return repeat("x", n); },
           [](const std::string& text) { (void)meridian::MMAd::transitionFromHeader(text); }, 300 * kKiB, "300 KiB head (libcurl)"});
    r.add({"Veltro identifier (VADCrypto::decryptMobileIdentifier)", "record of n hex digits",
           [](std::size_t n) { return repeat("0a", n); },
           [](const std::string& d) {
               (void)veltro::VADCrypto::decryptMobileIdentifier(
                   {{"v", foundation::Value(1)}, {"ivs", foundation::Value(12345)}, {"d", foundation::Value(d)}});
           },
           8 * kMiB, "8 MiB reply"});
    r.add({"Veltro colour (VADUtilities::webColorStringToUIColor)", "n characters",
           [](std::size_t n) { return "#" + repeat("f", n); },
           [](const std::string& text) { (void)veltro::VADUtilities::webColorStringToUIColor(text); }, 2 * kMiB,
           "2 MiB page address"});

    const char* const flex = "Banzo flex ad (BanzoFlexAd::create)";
    r.add({flex, "n labels", [](std::size_t n) { return "{\"ta\":[0,0,320,48],\"v\":[" + repeat("{\"t\":\"l\",\"x\":\"a\"},", n) + "{\"t\":\"l\"}]}"; },
           readFlexAd, banzo::BanzoAd::kMaximumAdReplyLength, "512 KiB ad reply"});
    r.add({flex, "n nested pages",
           [](std::size_t n) { return "{\"ta\":[0,0,320,48],\"v\":[" + nest("{\"t\":\"p\",\"p\":[{\"v\":[", "", "]}]}", n) + "]}"; },
           readFlexAd, banzo::BanzoAd::kMaximumAdReplyLength, "512 KiB ad reply"});
    r.add({flex, "keyframe animation of n values",
           [](std::size_t n) {
               return "{\"ta\":[0,0,320,48],\"v\":[{\"t\":\"l\",\"a\":[{\"t\":\"K\",\"kp\":\"position\",\"vt\":\"P\",\"vs\":[" +
                      repeat("[1,2],", n) + "[0,0]]}]}]}";
           },
           readFlexAd, banzo::BanzoAd::kMaximumAdReplyLength, "512 KiB ad reply"});
}

} // namespace quillan::scaling
