/*
 * Delivers one mail message to a relay over SMTP, as a state machine driven by stream events.
 * send() checks the fields and opens a connection to the first port; incoming bytes are cut into
 * lines by parseBuffer, and processLine answers a line according to sendState_, writing the next
 * command and moving one step on. A connect timer moves on to the next port while no greeting has
 * come, and a watchdog ends a delivery that stalls. Success and failure both end in report, which
 * acts once, closes the streams and tells the delegate. One object sends once; copy() gives a
 * fresh one with the same settings.
 */
#include "src/messages/SMTPMessage.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "src/formats/Base64.h"
#include "platform/foundation/UUID.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillan::messages {

using foundation::Clock;
using foundation::Dictionary;
using foundation::Error;
using foundation::RunLoop;
using foundation::Timer;
using foundation::Value;
using network::SocketStream;

namespace {

// Seconds. The short one covers a command and, restarted, the wait for its reply; the long one
// does the same for the message body.
constexpr double kShortWatchdog = 20.0;
constexpr double kLongWatchdog = 60.0;
// A reply line is at most 512 bytes; a longer run without a line end is not a reply.
constexpr std::size_t kMaxPendingLine = 4096;
// One bytes-available event reads at most this much. A reply line split between two reads is
// joined again in inputString_.
constexpr std::size_t kReadSize = 1024;

// The size test comes first because std::equal would otherwise read past the end of a short text.
// Callers include the space after a reply code in the prefix: "250 " does not match the
// continuation line "250-SIZE".
bool startsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

std::string base64(std::string_view text) {
    return formats::Base64Additions::encodeBase64ForData(foundation::Data(text.begin(), text.end()));
}

// Each character outside ASCII becomes one "?" (the lossy ASCII form of the text).
std::string lossyASCII(std::string_view text) {
    // The result is never longer than the input, so one reservation is enough. An e with an acute
    // accent is the bytes C3 A9 in UTF-8: C3 gives "?", A9 gives nothing.
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x80) out += static_cast<char>(c);
        else if (c >= 0xC0) out += '?'; // a continuation byte adds nothing
    }
    return out;
}

bool holdsLineBreak(const std::string& text) {
    // The length 3 is spelled out because the set holds a NUL; built from the bare literal, the
    // view would end before it and look for CR and LF only.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// "EEE, dd MMM yyyy HH:mm:ss Z" in the local time zone, always with English names.
std::string dateHeaderValue() {
    // Fixed tables rather than strftime, whose day and month names follow the locale.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(std::floor(Clock::now().unix()));
    std::tm local{};
    localtime_r(&t, &local);
    // Minutes east of UTC, with the sign taken before the absolute value so that hours and minutes
    // divide as positive numbers. An offset of -12600 seconds gives -210 minutes, then '-' and
    // 210, printed as "-0330".
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    offset = std::labs(offset);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[local.tm_wday % 7],
                  local.tm_mday, months[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec, sign, offset / 60, offset % 60);
    return text;
}

// The next CR or LF in [p, end), or end.
const char* nextBreak(const char* p, const char* end) {
#if defined(__SSE2__)
    // Compares 16 bytes at a time. Bit i of the mask is set when byte i is a CR or LF, so the
    // count of trailing zeros is the position of the first: a CR at 5 and an LF at 6 give 0x60,
    // hence 5. The load accepts any alignment, and the plain loop below takes the last bytes,
    // fewer than 16.
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    for (; end - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf)));
        if (found) return p + __builtin_ctz(static_cast<unsigned>(found));
    }
#endif
    while (p < end && *p != '\r' && *p != '\n') ++p;
    return p;
}

// The part's text as it goes on the wire: CRLF line ends, and a full stop at the start of a
// line doubled, so no line of it can end the DATA. Handed to `emit` in pieces; what is in that
// form already (an attachment's lines of Base64) goes as one piece, as long as it allows.
template <class Emit> void transparentPieces(std::string_view text, Emit&& emit) {
    // p walks from line to line while run stays at the first byte not yet emitted, so lines
    // already in wire form pile up into one piece. "a\n.b" goes out as "a", CRLF, ".", ".b".
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* run = p; // the start of what goes out as it stands
    auto emitRun = [&](const char* to) {
        if (to > run) emit(std::string_view(run, static_cast<std::size_t>(to - run)));
    };
    // The text follows the blank line that ends the part's headers, so its first character starts
    // a line too. Only the extra stop is emitted here; run still points at the original one.
    if (p < end && *p == '.') emit(std::string_view("."));
    while (p < end) {
        const char* lineEnd = nextBreak(p, end);
        if (lineEnd == end) break;
        // A CR counts as half of a pair only when an LF follows inside the text. A lone CR or LF,
        // a CR as the very last byte included, is replaced by CRLF.
        const bool crlf = *lineEnd == '\r' && lineEnd + 1 < end && lineEnd[1] == '\n';
        const char* next = lineEnd + (crlf ? 2 : 1);
        if (!crlf) {
            emitRun(lineEnd);
            emit(std::string_view("\r\n"));
            run = next;
        }
        // Emits up to the stop, adds one, and lets the new run begin at the original stop, which
        // makes two on the wire.
        if (next < end && *next == '.') {
            emitRun(next);
            emit(std::string_view("."));
            run = next;
        }
        p = next;
    }
    // The last line may have no line end; partPieces puts a CRLF before the boundary anyway.
    emitRun(end);
}

// The parts as they go on the wire, each part's headers and text and the boundaries, then the
// end of data, handed to `emit` in pieces.
template <class Emit> void partPieces(const std::vector<Dictionary>& parts, Emit&& emit) {
    using namespace std::string_view_literals;
    // The boundary is written after each part, so the one that opens the first part has to come
    // from headerBlock. The last part's boundary carries the closing "--". With no parts only the
    // end of data would go out, which send() rules out.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Dictionary& part = parts[i];
        // A missing value, or one that is not a string, reads as empty text. The view points into
        // the part itself, so the parts must not change while pieces are being emitted.
        auto text = [&part](const char* key) -> std::string_view {
            const Value* value = part.find(key);
            const std::string* held = value ? value->string() : nullptr;
            return held ? std::string_view(*held) : std::string_view();
        };
        if (const Value* d = part.find(kSMTPPartContentDispositionKey); d && d->string()) {
            emit("Content-Disposition: "sv);
            emit(std::string_view(*d->string()));
            emit("\r\n"sv);
        }
        emit("Content-Type: "sv);
        emit(text(kSMTPPartContentTypeKey));
        emit("\r\nContent-Transfer-Encoding: "sv);
        emit(text(kSMTPPartContentTransferEncodingKey));
        emit("\r\n\r\n"sv);
        transparentPieces(text(kSMTPPartMessageKey), emit);
        emit("\r\n--"sv);
        emit(std::string_view(kSMTPBoundary));
        emit(i + 1 == parts.size() ? "--\r\n"sv : "\r\n"sv);
    }
    // The closing boundary has just ended with CRLF, so this stop stands alone on its line, which
    // is how SMTP marks the end of DATA.
    emit(".\r\n"sv);
}

// Pieces on their way to a stream: small ones are gathered and written together, a large one
// (an attachment's text) is written from where it is, without a copy.
class PieceWriter {
public:
    // Both the most that is gathered before a write and the size from which a piece that does not
    // fit is written directly.
    static constexpr std::size_t kGathered = 16 * 1024;

    explicit PieceWriter(SocketStream& stream) : stream_(stream) {}

    // Once a write has failed, further pieces are ignored, so partPieces can run to its end
    // without checking.
    void operator()(std::string_view piece) {
        if (failed_ || piece.empty()) return;
        // With 16000 bytes gathered, a piece of 500 would pass 16384: the 16000 are written and
        // the 500 start a new batch. A piece of 100000 is written directly after the flush, which
        // keeps the bytes in order.
        if (gathered_.size() + piece.size() <= kGathered) {
            if (gathered_.capacity() < kGathered) gathered_.reserve(kGathered);
            gathered_.append(piece);
            return;
        }
        flush();
        if (piece.size() < kGathered) gathered_.append(piece);
        else write(piece);
    }
    // The bytes written, or a negative value as CFWriteStreamWriteFully answers it.
    long finish() {
        // The last batch is still in memory at this point; without this call it would never reach
        // the stream.
        flush();
        return failed_ ? failure_ : static_cast<long>(written_);
    }

private:
    void flush() {
        if (!gathered_.empty()) write(gathered_);
        gathered_.clear();
    }
    // Blocks until the stream has taken the bytes, and the run loop may turn meanwhile. The first
    // failure is kept and stops later writes.
    void write(std::string_view bytes) {
        if (failed_) return;
        long n = CFWriteStreamWriteFully(stream_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (n < 0) {
            failed_ = true;
            failure_ = n;
            return;
        }
        written_ += static_cast<std::size_t>(n);
    }

    // Not owned: the caller must hold the stream for as long as the writer lives, as sendParts
    // does with its local pointer.
    SocketStream& stream_;
    std::string gathered_;
    std::size_t written_ = 0;
    bool failed_ = false;
    long failure_ = -1;
};

// One row for each code that has its own wording; smtpError searches the rows by code.
struct ErrorText {
    long long code;
    const char* description;
    const char* suggestion;
};

constexpr const char* kTryLater = "Try sending your message again later.";
constexpr ErrorText kErrorTexts[] = {
    {kSMTPErrorUnsupportedLogin, "Unsupported login mechanism.",
     "Your server's security setup is not supported, please contact your system administrator or use a supported "
     "email account like MobileMe."},
    {kSMTPErrorConnectionFailed, "Unable to connect to the server.", kTryLater},
    {kSMTPErrorConnectionInterrupted, "The connection to the server was interrupted.", kTryLater},
    {kSMTPErrorTimeout, "Timeout sending message.", kTryLater},
    {kSMTPErrorNotSecure, "Unable to establish a secure connection.",
     "Check your server's security settings, or try sending your message again later."},
    {kSMTPErrorInvalidAddress, "Invalid e-mail address.", "Check the addresses of the message."},
    {kSMTPErrorGreetingRefused, "The server refused the connection.", kTryLater},
    {kSMTPErrorInvalidLogin, "Invalid username or password.",
     "Go to Email Preferences in the application and re-enter your username and password."},
    {kSMTPErrorRelayRejected, "Relay rejected.", "Your server probably requires a username and password."},
    {kSMTPErrorRejected, "To address rejected.", "Please re-enter the To: address."},
};

} // namespace

// A code without a row keeps the connection text set at the start. A refused recipient and a
// refused body share kSMTPErrorRejected, so bodyRefused tells them apart: it bypasses the table,
// whose row speaks of the To address.
Error smtpError(long long code, bool bodyRefused) {
    const char* description = "Unable to connect to the server.";
    const char* suggestion = kTryLater;
    if (code == kSMTPErrorRejected && bodyRefused) {
        description = "Failed to logout.";
    } else {
        for (const auto& e : kErrorTexts)
            if (e.code == code) {
                description = e.description;
                suggestion = e.suggestion;
            }
    }
    Dictionary info;
    info[foundation::kLocalizedDescriptionKey] = Value(foundation::localizedString(description, description));
    info["NSLocalizedRecoverySuggestion"] = Value(foundation::localizedString(suggestion, suggestion));
    return Error(kSMTPMessageErrorDomain, code, std::move(info));
}

// ---- Companions -------------------------------------------------------------------------

namespace SMTPExtensions {
void getStreamsToHostNamed(const std::string& hostName, std::uint16_t port,
                           std::shared_ptr<SocketStream>* inputStream, std::shared_ptr<SocketStream>* outputStream) {
    // Either out pointer may be null when the caller wants only one direction.
    auto [in, out] = SocketStream::pairToHost(hostName, port);
    if (inputStream) *inputStream = in;
    if (outputStream) *outputStream = out;
}
} // namespace SMTPExtensions

// Returns once all bytes are taken, or with a negative value on failure; a length of 0 gives 0.
// The run loop turns while there is no room, so timers and stream events, this message's own
// watchdog included, can run inside the call. Callers therefore have to check their state again
// afterwards.
long CFWriteStreamWriteFully(SocketStream& stream, const std::uint8_t* bytes, std::size_t length) {
    auto failed = [&stream] {
        auto s = stream.status();
        return s == network::StreamStatus::Error || s == network::StreamStatus::Closed;
    };
    std::size_t done = 0;
    while (done < length) {
        if (failed()) return -1;
        if (stream.canAcceptBytes()) {
            // The stream may take only a part: of 1000 bytes with 600 taken, the next round offers
            // the remaining 400. A result of 0 falls through to the wait below instead of trying
            // again at once.
            long n = stream.write(bytes + done, length - done);
            if (n < 0) return n;
            done += static_cast<std::size_t>(n);
            if (n > 0) continue;
        }
        // No room: one turn of the loop (timers and queued events), then a short wait on the
        // socket itself rather than a spin.
        RunLoop::current().runMode(foundation::kDefaultRunLoopMode, Clock::now(), true);
        // Checked again because a handler run by the loop may have closed the stream.
        if (failed()) return -1;
        if (!stream.canAcceptBytes()) stream.waitForProgress(0.05);
    }
    return static_cast<long>(done);
}

// ---- SMTPMessage ------------------------------------------------------------------------

const std::vector<std::uint16_t>& SMTPMessage::defaultPorts() {
    // The order in which they are tried.
    static const std::vector<std::uint16_t> ports{587, 465, 25};
    return ports;
}

// Each message works on its own copy of the list, because tryNextPortNow removes ports as it uses
// them.
SMTPMessage::SMTPMessage() : relayPorts_(defaultPorts()) {}

// The object has to be owned by a shared_ptr from the start: shared_from_this and weak_from_this
// are used throughout the delivery.
std::shared_ptr<SMTPMessage> SMTPMessage::create() { return std::shared_ptr<SMTPMessage>(new SMTPMessage()); }

// Takes over the settings and content but none of the progress: state, streams, timers and the
// reported flag start fresh, and so does the port list. This makes it the way to send again, since
// send() refuses an object already used.
std::shared_ptr<SMTPMessage> SMTPMessage::copy() const {
    auto m = create();
    m->delegate_ = delegate_;
    m->fromEmail_ = fromEmail_;
    m->login_ = login_;
    m->parts_ = parts_;
    m->pass_ = pass_;
    m->relayHost_ = relayHost_;
    m->requiresAuth_ = requiresAuth_;
    m->subject_ = subject_;
    m->toEmail_ = toEmail_;
    m->replyToEmail_ = replyToEmail_;
    m->wantsSecure_ = wantsSecure_;
    m->validateSSLChain_ = validateSSLChain_;
    m->ccEmail_ = ccEmail_;
    m->bccEmail_ = bccEmail_;
    m->trustedCertificates_ = trustedCertificates_;
    m->allowsInsecureAuth_ = allowsInsecureAuth_;
    return m;
}

// Runs only before a delivery has begun or after its report, since keepAlive_ holds the object in
// between. The delegate is told nothing here.
SMTPMessage::~SMTPMessage() {
    if (connectTimer_) connectTimer_->invalidate();
    if (watchdogTimer_) watchdogTimer_->invalidate();
    cleanUpStreams();
}

// Misuse by the caller, such as a missing field or a second call, throws. Other failures go to the
// delegate, which may hear of them before this returns false. True means only that a connection
// attempt has begun.
bool SMTPMessage::send() {
    auto require = [](bool ok, const char* reason) {
        if (!ok) throw foundation::Exception(foundation::kInternalInconsistencyException, reason);
    };
    // The state covers a delivery under way, reported_ one that has ended, even if it never got as
    // far as connecting.
    require(sendState_ == kIdle && !reported_ && !keepAlive_, "Message has already been sent!");
    if (requiresAuth_) {
        require(!login_.empty(), "auth requires login");
        require(!pass_.empty(), "auth requires pass");
    }
    require(!relayHost_.empty(), "send requires relayHost");
    require(!subject_.empty(), "send requires subject");
    require(!fromEmail_.empty(), "send requires fromEmail");
    require(!toEmail_.empty(), "send requires toEmail");
    require(!parts_.empty(), "send requires parts");
    // An address is written into commands and headers as it is: a line break in one would
    // write lines of its own.
    for (const auto* address : {&fromEmail_, &toEmail_, &replyToEmail_, &ccEmail_, &bccEmail_})
        if (holdsLineBreak(*address)) {
            report(smtpError(kSMTPErrorInvalidAddress));
            return false;
        }
    return tryNextPortNow();
}

// Takes the first port off the list before trying it, so no port is tried twice: 587, then 465,
// then 25, and with the list empty the connection error is reported.
bool SMTPMessage::tryNextPortNow() {
    if (relayPorts_.empty()) {
        report(smtpError(kSMTPErrorConnectionFailed));
        return false;
    }
    const std::uint16_t port = relayPorts_.front();
    relayPorts_.erase(relayPorts_.begin());

    // The timer holds only a weak reference, so a pending timer does not keep the message alive by
    // itself.
    std::weak_ptr<SMTPMessage> weak = weak_from_this();
    connectTimer_ = Timer::scheduled(connectTimeout_, false, [weak](Timer&) {
        if (auto self = weak.lock()) self->connectionConnectedCheck();
    });
    std::shared_ptr<SocketStream> in, out;
    SMTPExtensions::getStreamsToHostNamed(relayHost_, port, &in, &out);
    if (!in || !out) {
        connectTimer_->invalidate();
        connectTimer_.reset();
        report(smtpError(kSMTPErrorConnectionFailed));
        return false;
    }
    // Everything learned on an earlier port is forgotten: another port may offer other
    // capabilities and starts without encryption.
    sendState_ = kConnecting;
    isSecure_ = false;
    awaitingSecureReply_ = false;
    serverAuthPLAIN_ = serverAuthLOGIN_ = server8bitMessages_ = serverStartTLS_ = false;
    inputStream_ = std::move(in);
    outputStream_ = std::move(out);
    for (auto* stream : {inputStream_.get(), outputStream_.get()}) {
        stream->setDelegate(std::static_pointer_cast<network::StreamDelegate>(shared_from_this()));
        stream->scheduleInRunLoop(RunLoop::current(), foundation::kRunLoopCommonModes);
    }
    inputStream_->open();
    outputStream_->open();
    inputString_.clear();
    parsePos_ = 0;
    // A deliberate reference to itself, so the delivery goes on even if the caller drops the
    // message. report releases it; a path that ended without report would leak the object.
    keepAlive_ = shared_from_this();
    return true;
}

// The old streams are closed and the old timer stopped before the next attempt; a timer left
// running would cut the new port's time short. The result is not needed, because a failure has
// already been reported.
void SMTPMessage::tryNextPort() {
    cleanUpStreams();
    sendState_ = kIdle;
    if (connectTimer_) {
        connectTimer_->invalidate();
        connectTimer_.reset();
    }
    tryNextPortNow();
}

// The state leaves kConnecting only when the greeting arrives, so this limits the wait for the
// "220 " line as well as for the connection. If the greeting came in time, it does nothing.
void SMTPMessage::connectionConnectedCheck() {
    if (reported_) return;
    auto keep = shared_from_this();
    connectTimer_.reset(); // cleared first: the next attempt schedules its own
    if (sendState_ == kConnecting) tryNextPort();
}

void SMTPMessage::connectionWatchdog() {
    if (reported_) return;
    // Both outcomes below release keepAlive_, possibly the last reference; the local one keeps the
    // object valid until the method returns.
    auto keep = shared_from_this();
    watchdogTimer_.reset();
    // A relay that took the message and never answered QUIT has still delivered it.
    if (sendState_ == kWaitingQuitReply) succeed();
    else fail(kSMTPErrorTimeout);
}

void SMTPMessage::streamHandleEvent(SocketStream& stream, network::StreamEvent event) {
    // Drops events of streams that are no longer the current pair, such as those of a port already
    // given up.
    if (reported_ || (&stream != inputStream_.get() && &stream != outputStream_.get())) return;
    auto keep = shared_from_this();
    switch (event) {
    case network::kStreamEventHasBytesAvailable: {
        if (&stream != inputStream_.get()) return;
        std::uint8_t buffer[kReadSize];
        long n = stream.read(buffer, sizeof buffer);
        if (n <= 0) return;
        inputString_.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
        // During a write the loop turns inside a transition: the lines wait for it to finish.
        if (!parsing_ && !writing_) parseBuffer();
        return;
    }
    case network::kStreamEventEndEncountered:
        stopWatchdog();
        // Before the greeting, a closed connection only means that this port is no use, and the
        // next is tried. Right after the switch to TLS it is reported as a failed secure
        // connection, not as an interruption.
        if (sendState_ == kConnecting) tryNextPort();
        else if (sendState_ != kMessageSent) fail(awaitingSecureReply_ ? kSMTPErrorNotSecure : kSMTPErrorConnectionInterrupted);
        return;
    case network::kStreamEventErrorOccurred:
        if (sendState_ == kConnecting) tryNextPort();
        else if (awaitingSecureReply_) fail(kSMTPErrorNotSecure);
        else fail(kSMTPErrorConnectionInterrupted);
        return;
    default:
        return;
    }
}

// Handles the complete lines received so far. A command written by processLine can turn the run
// loop and bring more bytes; parsing_ prevents a nested run, and this loop finds the new lines on
// its next pass because it searches inputString_ afresh.
void SMTPMessage::parseBuffer() {
    if (parsing_) return;
    parsing_ = true;
    auto keep = shared_from_this();
    while (!reported_) {
        std::size_t end = inputString_.find('\n', parsePos_);
        if (end == std::string::npos) break;
        // A copy, since inputString_ may grow or be cleared while the line is being processed.
        std::string line = inputString_.substr(parsePos_, end - parsePos_);
        parsePos_ = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        if (first) line.erase(0, first);
        processLine(line);
    }
    // Removes the handled lines in one go. After "250-SIZE\r\n250 OK\r\n25" parsePos_ is 18, and
    // "25" stays for the next read.
    inputString_.erase(0, std::min(parsePos_, inputString_.size()));
    parsePos_ = 0;
    if (inputString_.size() > kMaxPendingLine) inputString_.clear();
    parsing_ = false;
}

void SMTPMessage::processLine(const std::string& line) {
    // The watchdog started by the last command keeps running: only a command (or the report)
    // replaces it, so lines that answer nothing cannot hold the delivery open for ever.
    if (auto d = delegate_.lock(); d && d->respondsToMessageState()) d->messageState(*this, sendState_);
    if (reported_) return;
    // A line after the upgrade means the handshake went through.
    awaitingSecureReply_ = false;
    // In a reply of several lines a hyphen follows the code on all but the last. "550 No" and a
    // bare "550" are final, "550-No" is not.
    const bool finalLine = line.size() == 3 || (line.size() > 3 && line[3] == ' ');
    switch (sendState_) {
    case kConnecting:
        if (startsWith(line, "220 ")) {
            // Here and in the steps below the state changes before the command is written, because
            // the write can turn the run loop: a connection closed during it must be judged by the
            // new step, not retried on the next port.
            sendState_ = kWaitingEHLOReply;
            writeCommand("EHLO localhost\r\n");
        } else if (finalLine && (line[0] == '4' || line[0] == '5')) {
            // It connected, and will not serve: said with the relay's own words, not as a
            // connection that could not be made.
            Error refused = smtpError(kSMTPErrorGreetingRefused);
            refused.userInfo[foundation::kLocalizedDescriptionKey] =
                Value(refused.localizedDescription() + " It said: " + line.substr(0, 200));
            fail(refused);
        }
        return;
    case kWaitingEHLOReply:
        handleEHLOLine(line);
        return;
    case kWaitingTLSReply:
        if (startsWith(line, "220 ")) {
            // Whatever came with the reply was sent before the handshake: it is not the
            // server's word and is dropped, as are the capabilities heard in the clear.
            inputString_.clear();
            parsePos_ = 0;
            serverAuthPLAIN_ = serverAuthLOGIN_ = server8bitMessages_ = serverStartTLS_ = false;
            network::SSLSettings settings;
            settings.validatesCertificateChain = validateSSLChain_;
            settings.trustedCertificateFiles = trustedCertificates_;
            // Both directions get the same settings before anything more is written.
            inputStream_->setSSLSettings(settings);
            outputStream_->setSSLSettings(settings);
            // The relay is asked for its capabilities again, now over TLS. isSecure_ keeps
            // handleEHLOLine from requesting STARTTLS a second time.
            sendState_ = kWaitingEHLOReply;
            isSecure_ = true;
            // Until the next line arrives, a closed stream or a failed write is reported as
            // kSMTPErrorNotSecure.
            awaitingSecureReply_ = true;
            writeCommand("EHLO localhost\r\n");
        } else if (finalLine) {
            // STARTTLS was offered and then refused: never go on in the clear.
            fail(kSMTPErrorNotSecure);
        }
        return;
    // Relays word the two LOGIN prompts differently ("Username:", "User Name"): the step of
    // the exchange, not the text, says which one is asked for.
    case kWaitingLOGINUsernameReply:
        if (startsWith(line, "334 ")) {
            sendState_ = kWaitingLOGINPasswordReply;
            writeCommand(base64(login_) + "\r\n");
        } else if (startsWith(line, "535 ")) {
            fail(kSMTPErrorInvalidLogin);
        }
        return;
    case kWaitingLOGINPasswordReply:
        if (startsWith(line, "334 ")) {
            sendState_ = kWaitingAuthSuccess;
            writeCommand(base64(pass_) + "\r\n");
        } else if (startsWith(line, "535 ")) {
            fail(kSMTPErrorInvalidLogin);
        }
        return;
    // Reached from AUTH PLAIN directly and from AUTH LOGIN after the password.
    case kWaitingAuthSuccess:
        if (startsWith(line, "235 ")) {
            sendState_ = kWaitingFromReply;
            // The 8-bit body is declared only if the relay announced 8BITMIME in its last EHLO
            // reply.
            writeCommand(lossyASCII("MAIL FROM:<" + fromEmail_ + ">" +
                                    (server8bitMessages_ ? " BODY=8BITMIME" : "") + "\r\n"));
        } else if (startsWith(line, "535 ")) {
            fail(kSMTPErrorInvalidLogin);
        }
        return;
    case kWaitingFromReply:
        if (startsWith(line, "250 ")) {
            sendState_ = kWaitingToReply;
            // To, Cc and Bcc become one list of RCPT commands. Bcc recipients appear only here:
            // headerBlock does not write them.
            recipients_.clear();
            for (const auto* list : {&toEmail_, &ccEmail_, &bccEmail_})
                for (auto& r : formatAddresses(*list)) recipients_.push_back(std::move(r));
            nextRecipient_ = 0;
            // Possible although send() requires toEmail_: a text of separators alone, such as ";",
            // gives no recipient.
            if (recipients_.empty()) fail(kSMTPErrorRejected);
            else writeNextRecipient();
        }
        return;
    case kWaitingToReply:
        if (startsWith(line, "250 ")) {
            // nextRecipient_ counts the commands already sent. With three recipients, the third
            // "250 " finds it at 3, and DATA follows.
            if (nextRecipient_ < recipients_.size()) {
                writeNextRecipient();
            } else {
                sendState_ = kWaitingForEnterMail;
                writeCommand("DATA\r\n");
            }
        } else if (startsWith(line, "530 ")) {
            // Tested before the general refusal, which would also match 530 and report the address
            // instead of the relay.
            fail(kSMTPErrorRelayRejected);
        } else if (finalLine && (line[0] == '4' || line[0] == '5')) {
            // 550, 553 and every other refusal of a recipient: nothing goes to a partial list.
            fail(kSMTPErrorRejected);
        }
        return;
    case kWaitingForEnterMail:
        if (startsWith(line, "354 ")) {
            sendState_ = kWaitingSendSuccess;
            // writeFailed does nothing if the failure was already reported during the write, for
            // example by the watchdog.
            if (!sendParts()) writeFailed();
        }
        return;
    case kWaitingSendSuccess:
        if (startsWith(line, "250 ")) {
            sendState_ = kWaitingQuitReply;
            writeCommand("QUIT\r\n");
        } else if (finalLine && (line[0] == '4' || line[0] == '5')) {
            // 550 and any other refusal of the body: waiting out the watchdog would only end
            // in a misleading time-out.
            fail(smtpError(kSMTPErrorRejected, true));
        }
        return;
    case kWaitingQuitReply:
        if (startsWith(line, "221 ")) {
            sendState_ = kMessageSent;
            succeed();
        }
        return;
    default:
        return;
    }
}

void SMTPMessage::handleEHLOLine(const std::string& line) {
    if (!startsWith(line, "250-") && !startsWith(line, "250 ")) return;
    // The capability and its parameters, read on every line of the reply, the last included.
    std::vector<std::string> words;
    {
        // Starts after the four characters of "250-" or "250 ". One step past the end counts as a
        // space, which completes the last word. '=' separates too, so "250-AUTH=LOGIN PLAIN" gives
        // "auth", "login", "plain".
        std::string word;
        for (std::size_t i = 4; i <= line.size(); ++i) {
            char c = i < line.size() ? line[i] : ' ';
            if (c == ' ' || c == '=' || c == '\t') {
                if (!word.empty()) words.push_back(foundation::asciiLowercase(word));
                word.clear();
            } else {
                word += c;
            }
        }
    }
    if (!words.empty()) {
        if (words[0] == "auth") {
            for (std::size_t i = 1; i < words.size(); ++i) {
                if (words[i] == "plain") serverAuthPLAIN_ = true;
                if (words[i] == "login") serverAuthLOGIN_ = true;
            }
        } else if (words[0] == "8bitmime") {
            server8bitMessages_ = true;
        } else if (words[0] == "starttls") {
            serverStartTLS_ = true;
        }
    }
    // Capabilities add up over the lines of the reply; what to do next is decided only on the
    // last, when all are known. The prefix test at the top guarantees that line[3] exists.
    if (line[3] != ' ') return;

    // Comes before the login and the sender, so that when the switch to TLS is made, both follow
    // it.
    if (serverStartTLS_ && wantsSecure_ && !isSecure_) {
        sendState_ = kWaitingTLSReply;
        writeCommand("STARTTLS\r\n");
        return;
    }
    if (!requiresAuth_) {
        sendState_ = kWaitingFromReply;
        writeCommand(lossyASCII("MAIL FROM:<" + fromEmail_ + ">\r\n"));
        return;
    }
    if (!isSecure_ && !allowsInsecureAuth_) {
        // The credentials would cross the network readable by anyone on the way.
        fail(kSMTPErrorNotSecure);
        return;
    }
    // PLAIN is preferred when both are offered: it needs one command, where LOGIN takes three.
    if (serverAuthPLAIN_) {
        sendState_ = kWaitingAuthSuccess;
        std::string token;
        // The token is an empty first field, a NUL, the login, a NUL and the password. Login "ab"
        // with password "cd" makes six bytes, in Base64 "AGFiAGNk". The NULs are added as
        // characters because a string literal would end at them.
        token += '\0';
        token += login_;
        token += '\0';
        token += pass_;
        writeCommand("AUTH PLAIN " + base64(token) + "\r\n");
    } else if (serverAuthLOGIN_) {
        sendState_ = kWaitingLOGINUsernameReply;
        writeCommand("AUTH LOGIN\r\n");
    } else {
        fail(kSMTPErrorUnsupportedLogin);
    }
}

void SMTPMessage::writeNextRecipient() {
    // Callers make sure that a recipient is left. The index moves on before the write, so it
    // already points at the next one when the reply is handled.
    const std::string& recipient = recipients_[nextRecipient_++];
    writeCommand(recipient);
}

// Writes one command and gives its reply a full watchdog period. False means that the command did
// not go out whole or that the delivery ended meanwhile; either way no further step may follow.
bool SMTPMessage::writeCommand(const std::string& command) {
    if (reported_) return false;
    // A second reference to the stream: if the watchdog reports during the write, outputStream_ is
    // reset while the write is still using it.
    auto out = outputStream_;
    if (!out) return false;
    // Bounds the write too: a relay that stops reading cannot hold us in it.
    startShortWatchdog();
    // Bytes that arrive during the write are only stored. The parseBuffer loop that led here
    // handles them once the command is out.
    writing_ = true;
    long n = CFWriteStreamWriteFully(*out, reinterpret_cast<const std::uint8_t*>(command.data()), command.size());
    writing_ = false;
    if (reported_) return false;
    if (n < 0 || static_cast<std::size_t>(n) != command.size()) {
        writeFailed();
        return false;
    }
    // Started again so that time spent writing is not taken from the time the relay has to answer.
    startShortWatchdog();
    return true;
}

// Picks the most telling cause: a TLS handshake still pending, then the stream's own error, then a
// plain interruption.
void SMTPMessage::writeFailed() {
    if (reported_) return;
    if (awaitingSecureReply_) {
        fail(kSMTPErrorNotSecure);
        return;
    }
    auto error = outputStream_ ? outputStream_->streamError() : std::nullopt;
    if (error) fail(*error);
    else fail(kSMTPErrorConnectionInterrupted);
}

// Splits at semicolons and commas, trims each piece and skips empty ones: "a; ,b" gives two
// commands. The loop ends because start passes the size after the last piece; an empty text gives
// an empty list.
std::vector<std::string> SMTPMessage::formatAddresses(const std::string& addresses) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= addresses.size()) {
        std::size_t end = addresses.find_first_of(";,", start);
        if (end == std::string::npos) end = addresses.size();
        std::string piece = std::string(foundation::asciiTrim(std::string_view(addresses).substr(start, end - start)));
        if (!piece.empty()) lines.push_back(formatAnAddress(piece));
        start = end + 1;
    }
    return lines;
}

std::string SMTPMessage::formatAnAddress(const std::string& address) {
    // An address that brings its own angle brackets keeps them, so they are not doubled.
    if (address.find_first_of("<>") != std::string::npos) return "RCPT TO:" + address + "\r\n";
    return "RCPT TO:<" + address + ">\r\n";
}

// For values that send() does not check for line breaks, the subject and the host. CR and LF each
// become a space, so the text stays on one header line: "a\r\nb" turns into "a", two spaces, "b".
std::string SMTPMessage::headerSafe(std::string text) {
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\n', ' ');
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    return text;
}

// Builds the headers, the blank line that ends them and the boundary that opens the first part, so
// the output of partPieces must follow directly. The lossy conversion at the end covers all of it,
// the subject and addresses included.
std::string SMTPMessage::headerBlock() const {
    std::string uuid = foundation::newUUIDString();
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    std::string h;
    h += "Date: " + dateHeaderValue() + "\r\n";
    h += "Message-id: <" + uuid + "@" + headerSafe(relayHost_) + ">\r\n";
    h += "From:" + fromEmail_ + "\r\n";
    if (!toEmail_.empty()) h += "To:" + toEmail_ + "\r\n";
    if (!replyToEmail_.empty()) h += "Reply-To:" + replyToEmail_ + "\r\n";
    if (!ccEmail_.empty()) h += "Cc:" + ccEmail_ + "\r\n";
    h += std::string("Content-Type: multipart/mixed; boundary=") + kSMTPBoundary + "\r\n";
    h += "Mime-Version: 1.0 (SMTPMessage 1.0)\r\n";
    h += "Subject:" + headerSafe(subject_) + "\r\n\r\n";
    h += std::string("--") + kSMTPBoundary + "\r\n";
    return lossyASCII(h);
}

// Gives the same bytes as writeParts, but in one string.
std::string SMTPMessage::partsBlock() const {
    // Only an estimate to avoid regrowth: one part with 6400 bytes of text reserves 64 + 256 +
    // 6400 + 100 = 6820. The 64th part allows for added line ends and stops; a text that needs
    // more just makes the string grow.
    std::size_t size = 64;
    for (const auto& part : parts_) {
        size += 256;
        if (const Value* text = part.find(kSMTPPartMessageKey); text && text->string())
            size += text->string()->size() + text->string()->size() / 64;
    }
    std::string out;
    out.reserve(size);
    partPieces(parts_, [&out](std::string_view piece) { out.append(piece); });
    return out;
}

long SMTPMessage::writeParts(SocketStream& stream) const {
    PieceWriter writer(stream);
    // The writer is passed as an lvalue, so the pieces go through this very object and finish()
    // sees its batch and any failure.
    partPieces(parts_, writer);
    return writer.finish();
}

// Sends headers and parts after the relay's 354. One long watchdog covers the whole write, and a
// second one the wait for the relay's verdict.
bool SMTPMessage::sendParts() {
    auto out = outputStream_;
    if (!out) return false;
    const std::string header = headerBlock();
    startLongWatchdog();
    writing_ = true;
    long a = CFWriteStreamWriteFully(*out, reinterpret_cast<const std::uint8_t*>(header.data()), header.size());
    // The parts are skipped if the header write failed or the delivery was reported while the loop
    // turned.
    long b = a < 0 || reported_ ? -1 : writeParts(*out);
    writing_ = false;
    if (reported_ || a < 0 || b < 0) return false;
    startLongWatchdog();
    return true;
}

void SMTPMessage::startShortWatchdog() { startWatchdog(kShortWatchdog); }
void SMTPMessage::startLongWatchdog() { startWatchdog(kLongWatchdog); }

// Holds the message weakly, like the connect timer. It fires once and has to be started again for
// each step.
void SMTPMessage::startWatchdog(double seconds) {
    // The previous one is stopped, not just forgotten: it would fire in the middle of a
    // delivery that is making progress.
    stopWatchdog();
    std::weak_ptr<SMTPMessage> weak = weak_from_this();
    watchdogTimer_ = Timer::scheduled(seconds, false, [weak](Timer&) {
        if (auto self = weak.lock()) self->connectionWatchdog();
    });
}

void SMTPMessage::stopWatchdog() {
    if (watchdogTimer_) watchdogTimer_->invalidate();
    watchdogTimer_.reset();
}

void SMTPMessage::cleanUpStreams() {
    // The delegate is removed before closing, so closing cannot call back into this object. The
    // pointers end up null, which makes a second call harmless and lets streamHandleEvent ignore
    // late events.
    for (auto* stream : {&inputStream_, &outputStream_}) {
        if (!*stream) continue;
        (*stream)->setDelegate({});
        (*stream)->close();
        (*stream)->removeFromRunLoop(RunLoop::current(), foundation::kDefaultRunLoopMode);
        stream->reset();
    }
}

void SMTPMessage::fail(long long code) { fail(smtpError(code)); }
void SMTPMessage::fail(const Error& error) { report(error); }
void SMTPMessage::succeed() { report(std::nullopt); }

// The single end of a delivery. The flag is set first, so the first outcome wins and whatever runs
// later through a timer, an event or an unfinished write returns early. Timers and streams are
// gone before the delegate hears of it.
void SMTPMessage::report(const std::optional<Error>& error) {
    if (reported_) return;
    reported_ = true;
    if (connectTimer_) connectTimer_->invalidate();
    connectTimer_.reset();
    stopWatchdog();
    cleanUpStreams();
    // The delegate may drop its last reference to us while we tell it.
    auto keep = std::move(keepAlive_);
    // keepAlive_ is still empty when the failure came before the first connection was opened, as
    // with a bad address.
    if (!keep) keep = shared_from_this();
    // The delegate is held weakly; if it is gone, the delivery ends without telling anyone.
    auto d = delegate_.lock();
    if (!d) return;
    if (error) d->messageFailed(*this, *error);
    else d->messageSent(*this);
}

} // namespace quillan::messages
