#pragma once
// Main thread only.
// A small file store for module pages inside the app's Documents folder: read and write text
// files, test for files and folders, create and delete them, and learn the free space. Every name
// a page passes is relative to Documents and must stay inside it: absolute names, names that
// lead out through ".." or a link, and names with a NUL byte are refused (0, the error
// statement, or an empty read). The app keeps files of its own in Documents too (see
// src/formats/AppDocuments.h): a page may not read, write, create or delete anything in their
// places, however it spells the name; the refusal's answer carries the reason as one more
// argument. What the pages write and the folders they make are held to one quota for all pages
// together (PageFilesQuota.h), and a write or a new folder past it is refused the same way.
// Answers go to navigator.fileMgr and navigator.file.

#include "src/bridge/WebBridgeCommand.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::bridge {

class File : public WebBridgeCommand {
public:
    // A read returns at most this many bytes of a file.
    static constexpr std::size_t kReadLimit = 524288;

    File(std::shared_ptr<ui::WebView> webView, std::weak_ptr<WebBridgeDelegate> gapDelegate,
         std::optional<foundation::Dictionary> settings = std::nullopt);

    void getFileBasePaths(const Arguments& arguments, const Options& options);
    void readFile(const Arguments& arguments, const Options& options);
    // Name, text, and "true" (exactly) to append.
    void write(const Arguments& arguments, const Options& options);
    void testFileExists(const Arguments& arguments, const Options& options);
    void testDirectoryExists(const Arguments& arguments, const Options& options);
    void createDirectory(const Arguments& arguments, const Options& options);
    void deleteDirectory(const Arguments& arguments, const Options& options);
    void deleteFile(const Arguments& arguments, const Options& options);
    void getFreeDiskSpace(const Arguments& arguments, const Options& options);

    // The most pieces (folders, "..", the file) a page's name may have. Each piece is looked at
    // where the name leads so far, through every folder above it, so a name's cost grows faster
    // than its length: a name 1,400 folders deep, in a tree a page had made, took over a minute.
    static constexpr std::size_t kMaximumNamePieces = 64;

    // Documents/name, when the name stays inside Documents (Documents itself included) and has no
    // more than kMaximumNamePieces pieces.
    static std::optional<std::string> resolveInside(const std::string& folder, std::string_view name);
    std::optional<std::string> documentsPath(std::string_view name) const { return resolveInside(appDocsPath_, name); }
    // Documents/name for a page to read or change: resolveInside's path, unless it lies in one of
    // the app's own places or leads there, compared where the names lead (a link, another case, a
    // second name of the same entry), or has too many pieces. Then nothing, and `refusal` says why.
    static std::optional<std::string> resolveForPage(const std::string& folder, std::string_view name,
                                                     std::string* refusal = nullptr);

    // Whether the page's name is a file (or folder), or a folder; never for a name in the app's
    // places (`refusal` says why).
    bool fileExists(std::string_view name, std::string* refusal = nullptr) const;
    bool directoryExists(std::string_view name, std::string* refusal = nullptr) const;
    // Bytes written, or a negative count when the file could not be written (`refusal` says why
    // when the file is the app's own, or the pages' quota in Documents has no room for it: see
    // PageFilesQuota.h).
    long long writeToFile(std::string_view name, std::string_view text, bool append, std::string* refusal = nullptr) const;

    // Bytes read as UTF-8: other bytes that are not UTF-8 become U+FFFD, one per byte, except a
    // letter cut at the end when the read stopped at its limit, which is dropped.
    static std::string decodeRead(std::string_view bytes, bool cutAtLimit);

    const std::string& appDocsPath() const { return appDocsPath_; }
    const std::string& appTempPath() const { return appTempPath_; }

private:
    void answer(const char* format, bool ok);
    // navigator.fileMgr.successCallback(0) with the reason, or 1 or 0 when nothing was refused.
    void answerSuccess(bool ok, const std::string& refusal);
    // Whether the path, however spelt, is Documents (or cannot be told apart from it).
    bool isDocumentsItself(const std::string& path) const;

    std::string appDocsPath_;
    std::string appTempPath_;
};

} // namespace quillan::bridge
