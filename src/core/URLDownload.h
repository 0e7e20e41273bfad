#pragma once
// URLDownload: fetches the body of one URL in the background and hands it to a target on the
// main thread. Every download goes through one shared queue that runs one at a time; each
// occupies the queue for at most its window (10 seconds), and a download still running when
// its window ends is cancelled and delivers what arrived, so every download answers exactly
// once (unless its operation was cancelled by the caller, which ends it silently).

#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/Value.h"

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillan::core {

class URLDownload;

// The queued unit of work: runs the download's startDownload with its URL text, and can cancel
// the transfer it is running.
class URLDownloadOperation : public foundation::Operation {
public:
    URLDownloadOperation(std::shared_ptr<URLDownload> download, std::string urlText);
    void main() override;
    // Cancels the running transfer, when there is one, then the operation itself.
    void cancel() override;

    // The transfer this operation may cancel (set while it runs).
    struct Connection;
    std::shared_ptr<Connection> urlConnection() const;

private:
    friend class URLDownload;
    std::shared_ptr<URLDownload> download_; // released once the download has run
    std::string urlText_;
    mutable std::mutex mutex_;
    std::weak_ptr<Connection> urlConnection_;
};

class URLDownload : public std::enable_shared_from_this<URLDownload> {
public:
    // data: the body received (nothing when no byte arrived); the download itself; the tag.
    using Callback = std::function<void(const std::optional<foundation::Data>& data,
                                        const std::shared_ptr<URLDownload>& download,
                                        const std::any& tag)>;

    // Queues a download of `urlText` at once. `sender` is held weakly: when it is gone by the
    // time the result is ready, nothing is called. Without a sender the callback is always made.
    static std::shared_ptr<URLDownload> initWithURL(const std::string& urlText,
                                                    const std::shared_ptr<void>& sender,
                                                    Callback selector, std::any tag);
    // The same for an address already escaped by the caller: it is sent exactly as given, so a
    // query value escaped once stays escaped once. `loggedAs`, when given, stands for the address
    // in log lines (an address carrying a key is logged with the key masked).
    // `maximumLength`: the longest body taken; a longer one is given up as it passes that, and
    // nothing is delivered.
    static std::shared_ptr<URLDownload> initWithEscapedURL(const std::string& escapedURL,
                                                           const std::shared_ptr<void>& sender, Callback selector,
                                                           std::any tag,
                                                           std::optional<std::string> loggedAs = std::nullopt,
                                                           std::size_t maximumLength = kMaximumLength);
    // The same as background traffic: an errand of the app's own that nothing it shows waits for
    // (the install ping). It waits in a queue of its own, one download at a time beside the shared
    // queue, so that no download a screen waits for waits behind it, and the work a program waits
    // for (OperationQueue::operationCountInEveryQueue) leaves it out. Quitting cancels it as any.
    static std::shared_ptr<URLDownload> initBackgroundWithURL(const std::string& urlText,
                                                              const std::shared_ptr<void>& sender,
                                                              Callback selector, std::any tag);
    ~URLDownload();
    URLDownload(const URLDownload&) = delete;
    URLDownload& operator=(const URLDownload&) = delete;

    // The one shared queue, one download at a time.
    static std::shared_ptr<foundation::OperationQueue> downloadQueue();
    // The queue of background traffic, one download at a time.
    static std::shared_ptr<foundation::OperationQueue> backgroundDownloadQueue();

    const std::any& objectIdentifier() const { return objectIdentifier_; }
    void setObjectIdentifier(std::any tag) { objectIdentifier_ = std::move(tag); }
    // The body received so far; nothing until the first bytes arrive.
    std::optional<foundation::Data> urlData() const;
    void setUrlData(std::optional<foundation::Data> data);
    // The queued operation, until the result has been delivered.
    std::shared_ptr<URLDownloadOperation> operation() const;

    // How long one download may hold the queue, in seconds of the program's clock.
    static constexpr double kDownloadWindow = 10.0;
    // The longest body a download takes unless it is given less: it is held in memory, as a
    // request's is (16 MiB); one past it is given up as it passes it, and nothing is delivered.
    static constexpr std::size_t kMaximumLength = std::size_t{16} << 20;

    // Percent-escapes, as UTF-8 bytes, what a URL may not hold anywhere (blanks, controls,
    // non-ASCII, quotes, braces, "%"); reserved characters and "#" stay as they are. An address in
    // another script that reads as one as it is goes as a browser sends it (its server name by
    // IDNA, escapes already made kept).
    static std::string escapedURLText(const std::string& text);

private:
    URLDownload() = default;
    friend class URLDownloadOperation;
    static std::shared_ptr<URLDownload> start(const std::string& urlText, bool escaped,
                                              const std::shared_ptr<void>& sender, Callback selector, std::any tag,
                                              std::optional<std::string> loggedAs, bool background = false,
                                              std::size_t maximumLength = kMaximumLength);

    // Runs on the queue's worker thread.
    void startDownload(const std::string& urlText, URLDownloadOperation& operation);
    // Hands the result to the target on the main thread, waiting until it has run; only the
    // first call delivers.
    void deliverResult();

    std::weak_ptr<void> requestedObject_;
    bool hasRequestedObject_ = false;
    Callback notificationSelector_;
    std::any objectIdentifier_;
    mutable std::mutex dataMutex_;
    std::optional<foundation::Data> urlData_;
    std::shared_ptr<URLDownloadOperation> operation_;
    std::atomic<bool> delivered_{false};
    bool alreadyEscaped_ = false;
    bool background_ = false;
    std::optional<std::string> loggedAs_;
    std::size_t maximumLength_ = kMaximumLength;
};

} // namespace quillan::core
