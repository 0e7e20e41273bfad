#pragma once
// Run-loop thread only: a message is sent from, and reports on, the thread that calls send.
// One e-mail message delivered to an SMTP relay: a plain connection upgraded with STARTTLS,
// AUTH PLAIN or LOGIN, and a multipart/mixed body built from a list of parts. A state machine
// fed line by line from the socket, bounded by a connect timer (per port) and a short and a
// long watchdog, reports exactly once to its delegate.

#include "platform/foundation/Error.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Value.h"
#include "platform/network/SocketStream.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::messages {

// Keys of a part (each value equals its name).
inline constexpr const char* kSMTPPartContentDispositionKey = "kSMTPPartContentDispositionKey";
inline constexpr const char* kSMTPPartContentTypeKey = "kSMTPPartContentTypeKey";
inline constexpr const char* kSMTPPartContentTransferEncodingKey = "kSMTPPartContentTransferEncodingKey";
inline constexpr const char* kSMTPPartMessageKey = "kSMTPPartMessageKey";

inline constexpr const char* kSMTPMessageErrorDomain = "SMTPMessageError";
enum SMTPMessageErrorCode : long long {
    kSMTPErrorUnsupportedLogin = -2,
    kSMTPErrorConnectionFailed = -3,
    kSMTPErrorConnectionInterrupted = -4,
    kSMTPErrorTimeout = -5,
    // The relay offered STARTTLS and it failed, or credentials would have gone in the clear.
    kSMTPErrorNotSecure = -6,
    // An address holds a line break (it would have written commands or headers of its own).
    kSMTPErrorInvalidAddress = -7,
    // The relay answered the connection with a refusal instead of its greeting ("554 ...").
    kSMTPErrorGreetingRefused = -8,
    kSMTPErrorInvalidLogin = 535,
    kSMTPErrorRelayRejected = 530,
    kSMTPErrorRejected = 550,
};

// The boundary of every message; the body ends with its closing form.
inline constexpr const char* kSMTPBoundary = "SMTPMessage--Separator--Delimiter";

class SMTPMessage;

class SMTPMessageDelegate {
public:
    virtual ~SMTPMessageDelegate() = default;
    virtual void messageSent(SMTPMessage& message) = 0;
    virtual void messageFailed(SMTPMessage& message, const foundation::Error& error) = 0;
    // Sent only when respondsToMessageState answers true.
    virtual bool respondsToMessageState() const { return false; }
    virtual void messageState(SMTPMessage&, unsigned) {}
};

class SMTPMessage : public std::enable_shared_from_this<SMTPMessage>, public network::StreamDelegate {
public:
    enum State : std::uint32_t {
        kIdle = 0,
        kConnecting = 1,
        kWaitingEHLOReply = 2,
        kWaitingTLSReply = 3,
        kWaitingLOGINUsernameReply = 4,
        kWaitingLOGINPasswordReply = 5,
        kWaitingAuthSuccess = 6,
        kWaitingFromReply = 7,
        kWaitingToReply = 8,
        kWaitingForEnterMail = 9,
        kWaitingSendSuccess = 10,
        kWaitingQuitReply = 11,
        kMessageSent = 12,
    };

    static std::shared_ptr<SMTPMessage> create();
    // A new message (default ports and timeout) with this one's delegate, addresses, login,
    // subject, parts and security settings.
    std::shared_ptr<SMTPMessage> copy() const;
    ~SMTPMessage() override;

    // The ports every new message starts with: 587, 465, 25.
    static const std::vector<std::uint16_t>& defaultPorts();

    const std::string& login() const { return login_; }
    void setLogin(std::string v) { login_ = std::move(v); }
    const std::string& pass() const { return pass_; }
    void setPass(std::string v) { pass_ = std::move(v); }
    const std::string& relayHost() const { return relayHost_; }
    void setRelayHost(std::string v) { relayHost_ = std::move(v); }
    const std::vector<std::uint16_t>& relayPorts() const { return relayPorts_; }
    void setRelayPorts(std::vector<std::uint16_t> v) { relayPorts_ = std::move(v); }
    const std::string& subject() const { return subject_; }
    void setSubject(std::string v) { subject_ = std::move(v); }
    const std::string& fromEmail() const { return fromEmail_; }
    void setFromEmail(std::string v) { fromEmail_ = std::move(v); }
    const std::string& toEmail() const { return toEmail_; }
    void setToEmail(std::string v) { toEmail_ = std::move(v); }
    const std::string& replyToEmail() const { return replyToEmail_; }
    void setReplyToEmail(std::string v) { replyToEmail_ = std::move(v); }
    const std::string& ccEmail() const { return ccEmail_; }
    void setCcEmail(std::string v) { ccEmail_ = std::move(v); }
    const std::string& bccEmail() const { return bccEmail_; }
    void setBccEmail(std::string v) { bccEmail_ = std::move(v); }
    const std::vector<foundation::Dictionary>& parts() const { return parts_; }
    void setParts(std::vector<foundation::Dictionary> v) { parts_ = std::move(v); }
    bool requiresAuth() const { return requiresAuth_; }
    void setRequiresAuth(bool v) { requiresAuth_ = v; }
    bool wantsSecure() const { return wantsSecure_; }
    void setWantsSecure(bool v) { wantsSecure_ = v; }
    bool validateSSLChain() const { return validateSSLChain_; }
    void setValidateSSLChain(bool v) { validateSSLChain_ = v; }
    // PEM files trusted besides the system's roots (a relay's own self-signed certificate).
    const std::vector<std::string>& trustedCertificateFiles() const { return trustedCertificates_; }
    void setTrustedCertificateFiles(std::vector<std::string> v) { trustedCertificates_ = std::move(v); }
    // Off (the default): AUTH only ever goes over TLS.
    bool allowsInsecureAuth() const { return allowsInsecureAuth_; }
    void setAllowsInsecureAuth(bool v) { allowsInsecureAuth_ = v; }
    std::weak_ptr<SMTPMessageDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<SMTPMessageDelegate> d) { delegate_ = std::move(d); }
    double connectTimeout() const { return connectTimeout_; }
    void setConnectTimeout(double seconds) { connectTimeout_ = seconds; }

    std::uint32_t sendState() const { return sendState_; }
    bool isSecure() const { return isSecure_; }
    // Received text not yet parsed (an incomplete line).
    const std::string& inputString() const { return inputString_; }
    bool serverAuthPLAIN() const { return serverAuthPLAIN_; }
    bool serverAuthLOGIN() const { return serverAuthLOGIN_; }
    bool server8bitMessages() const { return server8bitMessages_; }
    const std::shared_ptr<foundation::Timer>& connectTimer() const { return connectTimer_; }
    const std::shared_ptr<foundation::Timer>& watchdogTimer() const { return watchdogTimer_; }
    bool hasReported() const { return reported_; }

    // True when a connection attempt started; false when it failed at once (the delegate has
    // then heard messageFailed). Misuse (sent twice, a required field missing) throws.
    bool send();

    void streamHandleEvent(network::SocketStream& stream, network::StreamEvent event) override;
    void connectionConnectedCheck();
    void connectionWatchdog();

    // The RCPT TO lines for an address list; the header form of a subject.
    static std::vector<std::string> formatAddresses(const std::string& addresses);
    static std::string formatAnAddress(const std::string& address);
    static std::string headerSafe(std::string text);
    // What the message writes: the header block, then the parts (each part's text with CRLF line
    // ends and leading dots doubled) and the end of data.
    std::string headerBlock() const;
    std::string partsBlock() const;
    // Writes what partsBlock() holds to the stream, a part's text that is already in its wire
    // form (an attachment's lines) straight from the part, without a copy of the whole. The bytes
    // written, or a negative value as CFWriteStreamWriteFully answers it.
    long writeParts(network::SocketStream& stream) const;

private:
    SMTPMessage();
    void parseBuffer();
    void processLine(const std::string& line);
    void handleEHLOLine(const std::string& line);
    bool writeCommand(const std::string& command);
    void writeNextRecipient();
    bool sendParts();
    void startShortWatchdog();
    void startLongWatchdog();
    void startWatchdog(double seconds);
    void stopWatchdog();
    void cleanUpStreams();
    bool tryNextPortNow();
    void tryNextPort();
    void writeFailed();
    void fail(long long code);
    void fail(const foundation::Error& error);
    void succeed();
    void report(const std::optional<foundation::Error>& error);

    std::string login_, pass_, relayHost_;
    std::vector<std::uint16_t> relayPorts_;
    std::string subject_, fromEmail_, toEmail_, replyToEmail_, ccEmail_, bccEmail_;
    std::vector<foundation::Dictionary> parts_;
    std::shared_ptr<network::SocketStream> outputStream_, inputStream_;
    bool requiresAuth_ = false;
    bool wantsSecure_ = false;
    bool validateSSLChain_ = true;
    bool allowsInsecureAuth_ = false;
    std::vector<std::string> trustedCertificates_;
    std::uint32_t sendState_ = kIdle;
    bool isSecure_ = false;
    bool awaitingSecureReply_ = false;
    std::string inputString_;
    std::size_t parsePos_ = 0; // where the unparsed text of inputString_ starts during a pass
    bool serverAuthPLAIN_ = false, serverAuthLOGIN_ = false, server8bitMessages_ = false;
    bool serverStartTLS_ = false;
    std::weak_ptr<SMTPMessageDelegate> delegate_;
    double connectTimeout_ = 8.0;
    std::shared_ptr<foundation::Timer> connectTimer_, watchdogTimer_;
    std::vector<std::string> recipients_;
    std::size_t nextRecipient_ = 0;
    bool parsing_ = false;
    bool writing_ = false;
    bool reported_ = false;
    // Held from a started delivery until its report, so an owner need not keep the message.
    std::shared_ptr<SMTPMessage> keepAlive_;
};

// Opens nothing: a socket stream pair to host:port, each handed out through its pointer when
// given. Both null when the pair cannot be made.
namespace SMTPExtensions {
void getStreamsToHostNamed(const std::string& hostName, std::uint16_t port,
                           std::shared_ptr<network::SocketStream>* inputStream,
                           std::shared_ptr<network::SocketStream>* outputStream);
}

// Writes every byte, running the current run loop while the stream is full. The bytes written,
// or a negative value: -1 when the stream fails (or is closed meanwhile), or what a write
// returned.
long CFWriteStreamWriteFully(network::SocketStream& stream, const std::uint8_t* bytes, std::size_t length);

// The localized description and recovery suggestion of an error of this domain.
foundation::Error smtpError(long long code, bool bodyRefused = false);

} // namespace quillan::messages
