/*
 * Fetches a URL's body with libcurl on a queue worker and passes it to a callback on the main
 * thread. start() fills in a URLDownload, ties it to an operation and queues it; the operation's
 * main() calls startDownload(), which drives the transfer in short waits and ends in
 * deliverResult() unless the operation was cancelled. Until the operation runs or is cancelled, it
 * and the download own each other, which keeps a download alive when its caller drops it.
 * dataMutex_ guards the body and the operation pointer; the operation's mutex_ guards its link to
 * the running Connection.
 */
#include "src/core/URLDownload.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "src/net/LogRedaction.h"

#include <curl/curl.h>

#include <algorithm>

namespace quillan::core {

using foundation::Clock;
using foundation::Data;

// One transfer: a multi handle so the worker can wait on it in slices, check its window, and be
// woken when the operation is cancelled from another thread.
struct URLDownloadOperation::Connection {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // Set by the cancelling thread and read by the worker between waits, hence atomic.
    std::atomic<bool> cancelled{false};
    // Lives beside the easy handle because libcurl may write to it for as long as that handle
    // exists.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    Connection() {
        // The function-local static makes curl_global_init run once per process, even when the
        // workers of the two queues build their first connections at the same moment.
        static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
        (void)initialised;
        multi = curl_multi_init();
        easy = curl_easy_init();
    }
    ~Connection() {
        // The handles are taken apart in libcurl's order: detach, clean up the easy handle, then
        // the multi handle. startDownload() has usually detached the easy handle already, and
        // removing it a second time does no harm.
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
    void cancel() {
        // The flag goes up before the wake-up, so a worker roused from curl_multi_poll finds it
        // set. curl_multi_wakeup is made to be called from a thread other than the one polling.
        cancelled.store(true);
        if (multi) curl_multi_wakeup(multi);
    }
};

// ---- URLDownloadOperation -------------------------------------------------------------------

URLDownloadOperation::URLDownloadOperation(std::shared_ptr<URLDownload> download, std::string urlText)
    : download_(std::move(download)), urlText_(std::move(urlText)) {}

void URLDownloadOperation::main() {
    std::shared_ptr<URLDownload> download;
    {
        std::lock_guard lock(mutex_);
        // Moving the pointer out breaks the ownership cycle between operation and download; the
        // local copy keeps the download alive for the run. After an earlier cancel() it is null
        // and nothing starts.
        download = std::move(download_);
    }
    if (download) download->startDownload(urlText_, *this);
}

void URLDownloadOperation::cancel() {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        // Taking a strong reference keeps the Connection's handles alive through the wake-up
        // below, even if the worker finishes meanwhile.
        connection = urlConnection_.lock();
        // A download that never starts must not keep itself alive through its operation.
        download_.reset();
    }
    if (connection) connection->cancel();
    Operation::cancel();
}

std::shared_ptr<URLDownloadOperation::Connection> URLDownloadOperation::urlConnection() const {
    // The link is weak, so the result is null before the transfer exists and again once its last
    // owner has let go.
    std::lock_guard lock(mutex_);
    return urlConnection_.lock();
}

// ---- URLDownload ----------------------------------------------------------------------------

std::shared_ptr<URLDownload> URLDownload::initWithURL(const std::string& urlText,
                                                      const std::shared_ptr<void>& sender,
                                                      Callback selector, std::any tag) {
    return start(urlText, false, sender, std::move(selector), std::move(tag), std::nullopt);
}

std::shared_ptr<URLDownload> URLDownload::initBackgroundWithURL(const std::string& urlText,
                                                                const std::shared_ptr<void>& sender,
                                                                Callback selector, std::any tag) {
    return start(urlText, false, sender, std::move(selector), std::move(tag), std::nullopt, true);
}

std::shared_ptr<URLDownload> URLDownload::initWithEscapedURL(const std::string& escapedURL,
                                                             const std::shared_ptr<void>& sender, Callback selector,
                                                             std::any tag, std::optional<std::string> loggedAs,
                                                             std::size_t maximumLength) {
    auto download = start(escapedURL, true, sender, std::move(selector), std::move(tag), std::move(loggedAs), false,
                          maximumLength);
    return download;
}

std::shared_ptr<URLDownload> URLDownload::start(const std::string& urlText, bool escaped,
                                                const std::shared_ptr<void>& sender, Callback selector, std::any tag,
                                                std::optional<std::string> loggedAs, bool background,
                                                std::size_t maximumLength) {
    std::shared_ptr<URLDownload> download(new URLDownload());
    // Everything the worker reads without a lock is filled in before the operation is queued.
    download->maximumLength_ = maximumLength;
    download->alreadyEscaped_ = escaped;
    download->background_ = background;
    download->loggedAs_ = std::move(loggedAs);
    download->requestedObject_ = sender;
    // Remembers that a sender was given, since an expired weak pointer alone looks the same as one
    // that was never set.
    download->hasRequestedObject_ = sender != nullptr;
    download->notificationSelector_ = std::move(selector);
    download->objectIdentifier_ = std::move(tag);
    auto operation = std::make_shared<URLDownloadOperation>(download, urlText);
    {
        std::lock_guard lock(download->dataMutex_);
        // Stored before queueing: a fast download could otherwise deliver, and clear this pointer,
        // before it was set, and the finished operation would then stay attached.
        download->operation_ = operation;
    }
    (background ? backgroundDownloadQueue() : downloadQueue())->addOperation(operation);
    return download;
}

URLDownload::~URLDownload() { QLOG(this, "dealloc for urldownload"); }

std::shared_ptr<foundation::OperationQueue> URLDownload::downloadQueue() {
    static const std::shared_ptr<foundation::OperationQueue> queue = [] {
        auto q = foundation::OperationQueue::create();
        // With a limit of one, a download waits for the one ahead of it, for up to about that
        // one's window.
        q->setMaxConcurrentOperationCount(1);
        return q;
    }();
    return queue;
}

std::shared_ptr<foundation::OperationQueue> URLDownload::backgroundDownloadQueue() {
    static const std::shared_ptr<foundation::OperationQueue> queue = [] {
        auto q = foundation::OperationQueue::create();
        q->setMaxConcurrentOperationCount(1);
        q->setBackgroundTraffic(true);
        return q;
    }();
    return queue;
}

std::optional<Data> URLDownload::urlData() const {
    std::lock_guard lock(dataMutex_);
    return urlData_;
}

void URLDownload::setUrlData(std::optional<Data> data) {
    std::lock_guard lock(dataMutex_);
    urlData_ = std::move(data);
}

std::shared_ptr<URLDownloadOperation> URLDownload::operation() const {
    std::lock_guard lock(dataMutex_);
    return operation_;
}

std::string URLDownload::escapedURLText(const std::string& text) {
    return foundation::URL::escapedForSending(text);
}

namespace {
struct WriteContext {
    URLDownload* download;
    std::mutex* mutex;
    std::optional<Data>* data;
    std::size_t maximumLength;
    bool tooLong = false;
};

size_t appendBytes(char* bytes, size_t size, size_t count, void* userdata) {
    auto* context = static_cast<WriteContext*>(userdata);
    size_t length = size * count;
    // An empty chunk is fully taken by returning 0, and it leaves the data unset, so an empty body
    // is delivered as nothing rather than as an empty buffer.
    if (length == 0) return 0;
    std::lock_guard lock(*context->mutex);
    if (!*context->data) *context->data = Data();
    // Compares with the room left instead of adding sizes, and the min keeps the unsigned
    // subtraction from wrapping. With a maximum of 100 and 90 bytes held, a chunk of 10 fits
    // exactly and is taken, while one of 20 exceeds the room of 10 and ends the transfer.
    if (length > context->maximumLength - std::min(context->maximumLength, (*context->data)->size())) {
        // Past the longest body taken: the transfer stops here (taking none of it ends it).
        context->tooLong = true;
        return 0;
    }
    (*context->data)->insert((*context->data)->end(), bytes, bytes + length);
    return length;
}
} // namespace

void URLDownload::startDownload(const std::string& urlText, URLDownloadOperation& operation) {
    const std::string escaped = alreadyEscaped_ ? urlText : escapedURLText(urlText);
    // The address may carry the device identifier and a key: logged masked.
    const std::string shown = loggedAs_ ? *loggedAs_ : net::urlForLog(urlText);
    QLOG(this, "URLDownload URL: %s", shown.c_str());

    auto connection = std::make_shared<URLDownloadOperation::Connection>();
    if (!connection->multi || !connection->easy) {
        QLOG(this, "failed to create a connection for the downloader");
        // A download that cannot start still answers, with no data, so its caller is not left
        // waiting.
        deliverResult();
        return;
    }
    {
        std::lock_guard lock(operation.mutex_);
        // Published under the operation's lock so that cancel() on another thread can find the
        // transfer and wake it.
        operation.urlConnection_ = connection;
    }
    // The caller may have cancelled between the queue starting us and the connection existing.
    if (operation.isCancelled()) return;

    // libcurl keeps a bare pointer to this local, so the easy handle must be detached from the
    // multi handle before the function returns.
    WriteContext context{this, &dataMutex_, &urlData_, maximumLength_};
    CURL* easy = connection->easy;
    curl_easy_setopt(easy, CURLOPT_URL, escaped.c_str());
    // Keeps libcurl from using signals for its time-outs, which do not suit a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, connection->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &context);
    // The request's 10-second time-out is an idle time-out, as the platform's is.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 10L);
    // Together with the next option this ends a transfer that stays below 1 byte a second for 10
    // seconds; a slow one that keeps moving is bounded by the window instead.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 10L);
    // Never a locally cached copy.
    struct curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    if (curl_multi_add_handle(connection->multi, easy) != CURLM_OK) {
        curl_slist_free_all(headers);
        QLOG(this, "failed to create a connection for the downloader");
        deliverResult();
        return;
    }

    // The window is measured on the program's clock, apart from libcurl's own time-outs, and
    // starts only now, so time spent queued does not count.
    const foundation::Date deadline = Clock::now().addingSeconds(kDownloadWindow);
    bool finished = false;
    CURLcode result = CURLE_OK;
    while (!connection->cancelled.load()) {
        int running = 0;
        curl_multi_perform(connection->multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(connection->multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                finished = true;
                // Copied out at once, because the message does not survive the removal of the
                // handle below.
                result = message->data.result;
            }
        }
        // Checked before the deadline, so a transfer that completes in the last slice counts as
        // finished and not as cut off.
        if (finished) break;
        double remaining = deadline.timeIntervalSince(Clock::now());
        if (remaining <= 0) break;
        // Short slices so a virtual clock moved by a test, or a cancel, is seen promptly.
        int waitMs = static_cast<int>(std::clamp(remaining * 1000.0, 1.0, 50.0));
        // Waits for network activity, a wake-up or the end of the slice. With 3 seconds left the
        // slice is 50 ms, with 0.02 seconds 20 ms, and it is at least 1 ms so the loop does not
        // spin on zero waits.
        curl_multi_poll(connection->multi, nullptr, 0, waitMs, nullptr);
    }
    // Detached first, since libcurl uses the header list without copying it and the list is freed
    // next.
    curl_multi_remove_handle(connection->multi, easy);
    curl_slist_free_all(headers);

    // A cancelled download ends here without calling deliverResult(), whatever had arrived.
    if (connection->cancelled.load() || operation.isCancelled()) return;
    // Tested ahead of the other outcomes: refusing a chunk also makes libcurl report a write
    // error, and that branch would deliver the partial body that is dropped here.
    if (context.tooLong) {
        QLOG(this, "URLDownload gave up %s: its body is longer than the %zu bytes taken",
             loggedAs_ ? loggedAs_->c_str() : net::urlForLog(escaped).c_str(), maximumLength_);
        setUrlData(std::nullopt);
    } else if (!finished) {
        // Cancelled at the end of its window: deliver what arrived so the caller is not left
        // waiting, and free the queue for the next download.
        QLOG(this, "URLDownload window of %g seconds ended; cancelled %s", kDownloadWindow,
             loggedAs_ ? loggedAs_->c_str() : net::urlForLog(escaped).c_str());
    } else if (result != CURLE_OK) {
        // The buffer holds the more detailed text when libcurl wrote one; otherwise the general
        // text for the code is used. Bytes received before the failure stay in place and are
        // delivered.
        std::string description = connection->errorBuffer[0] ? connection->errorBuffer : curl_easy_strerror(result);
        QLOG(this, "Connection failed! Error - %s %s", description.c_str(),
             loggedAs_ ? loggedAs_->c_str() : net::urlForLog(escaped).c_str());
    }
    deliverResult();
}

void URLDownload::deliverResult() {
    // The atomic exchange lets one call through, so a repeated call cannot run the callback again.
    if (delivered_.exchange(true)) return;
    // The lambda owns the download, which a background worker may let go of before the main thread
    // gets to it.
    auto self = shared_from_this();
    // A download a screen waits for ends only once its result is delivered, so that whoever waits
    // for the queue to empty sees it. Nothing waits for background traffic, nor does quitting pump
    // the main thread for it as it joins the workers: its worker hands the result over and ends.
    foundation::performOnMainThread(
        [self] {
            std::shared_ptr<URLDownloadOperation> operation;
            {
                std::lock_guard lock(self->dataMutex_);
                // Detached before the sender is checked, so it is dropped even when nobody is
                // called; the release itself happens outside dataMutex_.
                operation = std::move(self->operation_);
            }
            operation.reset();
            // The strong reference keeps the sender alive until the callback returns.
            std::shared_ptr<void> target = self->requestedObject_.lock();
            if (self->hasRequestedObject_ && !target) return;
            // urlData() hands over a copy and frees its lock before the callback runs, so the
            // callback may use the download's own accessors.
            if (self->notificationSelector_) self->notificationSelector_(self->urlData(), self, self->objectIdentifier_);
        },
        !background_);
}

} // namespace quillan::core
