// Text in other forms: Base64 (every decoder), images (their headers and pixels), sounds (their
// tags), the regular expressions run over feed text, and the escaping of text from outside for
// output (the printed lines, the log, scripts and JSON given to pages).
#include "bench/scaling/Check.h"

#include "platform/foundation/AddressPasswords.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Audio.h"
#include "platform/ui/Image.h"
#include "src/ads/veltro/TKBase64.h"
#include "src/bridge/WBJSON.h"
#include "src/content/FeedService.h"
#include "src/core/GlobalVariables.h"
#include "src/formats/HTMLSanitizer.h"
#include "src/content/LinkUtilities.h"
#include "src/formats/Base64.h"
#include "src/formats/JavaScript.h"
#include "src/formats/RegexStrings.h"
#include "src/formats/XMLEntities.h"
#include "src/mirabel/ads/MMBase64.h"
#include "src/net/HTTPRequest.h"
#include "src/net/LogRedaction.h"

#include <zlib.h>

#include <cstdint>

namespace quillan::scaling {

namespace {

// The most any reply is held in memory (a feed's, the largest a reader takes).
constexpr std::size_t kReply = net::HTTPRequest::kDefaultMaxInMemoryBodySize;
const char* const kReplyDoor = "16 MiB reply";
// What reaches a printed line: a log line, cut at its limit (a screen tree's texts are cut shorter,
// and printed whole only when asked for, at the cost of what is printed).
constexpr std::size_t kLogLine = foundation::kLogLineLimit;
const char* const kLogLineDoor = "64 KiB log line";
// What an entry's page is given of a feed's texts: a thumbnail's address no longer than a page may
// ask for, and the head of its title and text, its markup escaped (256 KiB, to 1.5 MiB at most).
constexpr std::size_t kFeedEntry = std::size_t{2} << 20;
const char* const kFeedEntryDoor = "2 MiB thumbnail address (an entry's text: its 256 KiB head, 1.5 MiB escaped)";

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 8 & 0xFF),
            static_cast<char>(v & 0xFF)};
}

std::string pngChunk(const std::string& kind, const std::string& body) {
    const std::string both = kind + body;
    const auto crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(both.data()), static_cast<uInt>(both.size())));
    return be32(static_cast<std::uint32_t>(body.size())) + both + be32(crc);
}

std::string compressed(const std::string& raw) {
    uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    ::compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9);
    out.resize(size);
    return out;
}

// A grey PNG of width × height whose pixel rows follow `extra` chunks.
std::string png(std::uint32_t width, std::uint32_t height, const std::string& extra = "") {
    std::string header = be32(width) + be32(height) + std::string{8, 0, 0, 0, 0};
    std::string raw;
    raw.reserve(static_cast<std::size_t>(width + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) raw += std::string(1, '\0') + std::string(width, '\x80');
    return "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", header) + extra + pngChunk("IDAT", compressed(raw)) + pngChunk("IEND", "");
}

const std::string& smallJPEG() {
    static const std::string jpeg = [] {
        auto image = ui::Image::filled(8, 8, 10, 20, 30);
        auto data = image->jpegRepresentation(0.8);
        return data ? std::string(data->begin(), data->end()) : std::string();
    }();
    return jpeg;
}

void decodeImage(const std::string& bytes) {
    (void)ui::Image::decode(foundation::Data(bytes.begin(), bytes.end()));
}

// An ID3v2 tag of `size` bytes (synch-safe), the next tag or the sound after it.
std::string id3(std::size_t size) {
    std::string tag = "ID3";
    tag += '\x03';
    tag += '\0';
    tag += '\0';
    for (int shift = 21; shift >= 0; shift -= 7) tag += static_cast<char>(size >> shift & 0x7F);
    return tag + std::string(size, '\0');
}

// One MPEG-1 layer III frame of 128 kbit/s at 44.1 kHz (417 bytes).
std::string mp3Frame() {
    std::string frame = "\xFF\xFB\x90\x64";
    return frame + std::string(413, '\0');
}

void readSound(const std::string& bytes) {
    ui::SoundPrefix prefix(64 * kKiB);
    for (std::size_t at = 0; at < bytes.size() && !prefix.complete(); at += 16 * kKiB)
        prefix.take(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, std::min<std::size_t>(16 * kKiB, bytes.size() - at));
    ui::OSStatus status = 0;
    (void)ui::AudioFile::openData(prefix.bytes(), 0, &status);
}

} // namespace

void addTextReaders(Registry& r) {
    const auto base64Shape = [](std::size_t n) { return repeat("QUJD", n); };
    const auto wrapped = [](std::size_t n) { return repeat("QUJDREVG\r\n", n); };
    const auto noise = [](std::size_t n) { return repeat("!*\n", n) + "QUJD"; };
    struct Decoder {
        const char* reader;
        std::function<void(const std::string&)> read;
    };
    const Decoder decoders[] = {
        {"Base64 (formats::Base64DecodeData)",
         [](const std::string& text) {
             foundation::Data out(formats::EstimateBas64DecodedDataSize(text.size()));
             std::size_t length = out.size();
             (void)formats::Base64DecodeData(text.data(), text.size(), out.data(), &length);
         }},
        {"Base64 (Base64Additions::decodeBase64ForString)",
         [](const std::string& text) { (void)formats::Base64Additions::decodeBase64ForString(text); }},
        {"Base64 (MMBase64::dataWithBase64EncodedString)",
         [](const std::string& text) { (void)mirabel::MMBase64::dataWithBase64EncodedString(std::string_view(text)); }},
        {"Base64 (TKBase64::decodeString)", [](const std::string& text) { (void)veltro::TKBase64::decodeString(text); }},
    };
    for (const auto& d : decoders) {
        r.add({d.reader, "n quads", base64Shape, d.read, 8 * kMiB, "8 MiB reply"});
        r.add({d.reader, "n short lines", wrapped, d.read, 8 * kMiB, "8 MiB reply"});
        r.add({d.reader, "n characters outside the alphabet", noise, d.read, 8 * kMiB, "8 MiB reply"});
    }

    const char* const image = "image (Image::decode: PNG, JPEG, GIF)";
    const char* const imageDoor = "16 MiB reply; 40 M pixels; 2 s of its decoding";
    r.add({image, "PNG of n rows of 1000 pixels", [](std::size_t n) { return png(1000, static_cast<std::uint32_t>(n)); },
           decodeImage, kReply, imageDoor, true, 16, 40000});
    r.add({image, "PNG with n text chunks",
           [](std::size_t n) { return png(2, 2, repeat(pngChunk("tEXt", std::string("k\0v", 3)), n)); }, decodeImage, kReply,
           imageDoor, true});
    r.add({image, "PNG with n unknown chunks",
           [](std::size_t n) { return png(2, 2, repeat(pngChunk("zzZz", "abc"), n)); }, decodeImage, kReply, imageDoor, true});
    r.add({image, "PNG of n one-byte data chunks",
           [](std::size_t n) {
               const std::string rows = compressed(repeat(std::string(1, '\0') + std::string(4, '\x80'), 4));
               std::string chunks;
               for (std::size_t i = 0; i < n; ++i) chunks += pngChunk("IDAT", i < rows.size() ? rows.substr(i, 1) : "");
               return "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", be32(4) + be32(4) + std::string{8, 0, 0, 0, 0}) + chunks +
                      pngChunk("IEND", "");
           },
           decodeImage, kReply, imageDoor, true});
    r.add({image, "JPEG with n comments",
           [](std::size_t n) {
               const std::string& jpeg = smallJPEG();
               return jpeg.substr(0, 2) + repeat(std::string("\xFF\xFE\x00\x05" "abc", 7), n) + jpeg.substr(2);
           },
           decodeImage, kReply, imageDoor, true});
    r.add({image, "JPEG with n fill bytes",
           [](std::size_t n) {
               const std::string& jpeg = smallJPEG();
               return jpeg.substr(0, 2) + repeat("\xFF", n) + jpeg.substr(2);
           },
           decodeImage, kReply, imageDoor, true});

    // A GIF of 3x2 pixels after n extensions (comments of three bytes), or whose pixels come after n
    // runs of eight clear codes (each undoes what the ones before built).
    const auto gif = [](const std::string& before, const std::string& blocks) {
        return std::string("GIF89a\x03\x00\x02\x00\x81\x00\x00", 13) + std::string(12, '\0') + before +
               std::string("\x2C\x00\x00\x00\x00\x03\x00\x02\x00\x00\x02", 11) + blocks + std::string("\x00\x3B", 2);
    };
    r.add({image, "GIF after n comment extensions",
           [gif](std::size_t n) {
               return gif(repeat(std::string("\x21\xFE\x03" "abc\x00", 7), n), std::string("\x03\x8C\x06\x56", 4));
           },
           decodeImage, kReply, imageDoor, true});
    r.add({image, "GIF of n runs of clear codes",
           [gif](std::size_t n) {
               // Eight 3-bit clear codes (4) in three bytes, 85 runs to a sub-block.
               std::string blocks;
               for (std::size_t left = n; left > 0;) {
                   const std::size_t runs = std::min<std::size_t>(left, 85);
                   blocks += static_cast<char>(runs * 3) + repeat("\x24\x49\x92", runs);
                   left -= runs;
               }
               return gif("", blocks + std::string("\x03\x8C\x06\x56", 4));
           },
           decodeImage, kReply, imageDoor, true});

    r.add({"image named by the configuration (Image::imageNamed)", "name of n '/' first",
           [](std::size_t n) { return repeat("/", n) + "icon-" + std::to_string(n) + ".png"; },
           [](const std::string& name) { (void)ui::Image::imageNamed(name); },
           core::GlobalVariables::kMaximumConfigurationLength, "2 MiB configuration update"});
    r.add({"sound (SoundPrefix, AudioFile::openData)", "n tags before the sound",
           [](std::size_t n) { return repeat(id3(10), n) + repeat(mp3Frame(), 200); }, readSound, 32 * kMiB,
           "32 MiB sound; 16 MiB of tags"});
    r.add({"sound (SoundPrefix, AudioFile::openData)", "n zeros after the tag",
           [](std::size_t n) { return id3(10) + std::string(n, '\0') + repeat(mp3Frame(), 200); }, readSound, 32 * kMiB,
           "32 MiB sound; 16 MiB of tags"});

    // The regular expressions the screens run over a feed's text (each match under its time limit).
    const auto stripped = [](const std::string& text) {
        std::string copy = text;
        try {
            (void)formats::RegexStringsAdditions::replaceOccurrencesOfRegex(copy, "<[^>]*>", "");
        } catch (const foundation::Exception&) {
        }
    };
    r.add({"feed text's tags stripped by a regular expression (replaceOccurrencesOfRegex)", "n tags",
           [](std::size_t n) { return repeat("<b>x</b>", n); }, stripped, kReply, "16 MiB reply; 0.1 s per match", true});
    r.add({"feed text's tags stripped by a regular expression (replaceOccurrencesOfRegex)", "a run of n '<'",
           [](std::size_t n) { return repeat("<", n); }, stripped, kReply, "16 MiB reply; 0.1 s per match", true});

    // Text from outside escaped for where it goes.
    r.add({"printed line (foundation::oneLineText)", "n controls and line breaks",
           [](std::size_t n) { return repeat("a\n\x1b\xE2\x80\xAE\t", n); },
           [](const std::string& text) { (void)foundation::oneLineText(text); }, kLogLine, kLogLineDoor});
    r.add({"printed line (foundation::oneLineText)", "n addresses with passwords",
           [](std::size_t n) { return repeat("http://u:p@h.example/ ", n); },
           [](const std::string& text) { (void)foundation::oneLineText(text); }, kLogLine, kLogLineDoor});
    r.add({"printed line (foundation::oneLineText)", "n '@' after one scheme",
           [](std::size_t n) { return "http://" + repeat("u:p@", n); },
           [](const std::string& text) { (void)foundation::oneLineText(text); }, kLogLine, kLogLineDoor});
    r.add({"printed line (foundation::oneLineText)", "n schemes without a server",
           [](std::size_t n) { return repeat("a://", n); },
           [](const std::string& text) { (void)foundation::oneLineText(text); }, kLogLine, kLogLineDoor});
    r.add({"log line (net::urlForLog)", "address of n pairs",
           [](std::size_t n) { return "http://u:p@h.example/?" + numbered("k%=v&", n); },
           [](const std::string& text) { (void)net::urlForLog(text); }, 2 * kMiB, "2 MiB page address"});
    // What reaches each writer to a page: a page's file name or ad message (its 2 MiB address), a
    // file it reads (512 KiB, escaped to 1.5 MiB), a Banzo ad's text (its 512 KiB reply), the
    // options of the address the app is opened with; a feed entry's text and title, escaped for
    // the entry's page script, are as long as the feed's reply lets them be.
    r.add({"script string (formats::escapeJavaScriptString)", "n quotes and separators",
           [](std::size_t n) { return repeat("'\"\\\n\xE2\x80\xA8</script>", n); },
           [](const std::string& text) { (void)formats::escapeJavaScriptString(text); }, 2 * kMiB,
           "2 MiB page address (a file read: 1.5 MiB)"});
    r.add({"script string (LinkUtilities::stringByEscapingForJavascript)", "n quotes",
           [](std::size_t n) { return repeat("'\"\\\n", n); },
           [](const std::string& text) { (void)content::stringByEscapingForJavascript(text); }, kFeedEntry, kFeedEntryDoor});
    r.add({"script string (LinkUtilities::stringByEscapingForJavascript)", "text of n words",
           [](std::size_t n) { return repeat("plain word ", n); },
           [](const std::string& text) { (void)content::stringByEscapingForJavascript(text); }, kFeedEntry, kFeedEntryDoor});
    r.add({"JSON for a page (bridge::WBJsonWriter, formats::scriptSafeJSON)", "string of n separators",
           [](std::size_t n) { return repeat("\xE2\x80\xA8\"\\</", n); },
           [](const std::string& text) {
               bridge::WBJsonWriter writer;
               if (auto json = writer.stringWithObject(foundation::Value(foundation::Array{foundation::Value(text)})))
                   (void)formats::scriptSafeJSON(*json);
           },
           2 * kMiB, "2 MiB address the app is opened with (its options)"});
    r.add({"XML text written (XMLEntities::stringByEncodingXMLEntities)", "n special characters",
           [](std::size_t n) { return repeat("&<>'\"", n); },
           [](const std::string& text) { (void)formats::XMLEntities::stringByEncodingXMLEntities(text); },
           formats::kMaximumEntryMarkup, "256 KiB: the head of an entry's title or text its page shows"});
    r.add({"address passwords masked (foundation::maskingAddressPasswords)", "n addresses",
           [](std::size_t n) { return repeat("https://user:secret@h.example/p ", n); },
           [](const std::string& text) { (void)foundation::maskingAddressPasswords(text); }, 1 * kMiB,
           "1 MiB Kestrel reply's message (a log line: 64 KiB)"});
    r.add({"address passwords masked (foundation::maskingAddressPasswords)", "n ':' after one scheme",
           [](std::size_t n) { return "https://" + repeat("a:", n); },
           [](const std::string& text) { (void)foundation::maskingAddressPasswords(text); }, 1 * kMiB,
           "1 MiB Kestrel reply's message (a log line: 64 KiB)"});
}

} // namespace quillan::scaling
