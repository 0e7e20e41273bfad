#pragma once
// Main thread only.
// The mail composer made from a "mailto" link a page follows: the application fills in the
// platform's composer itself instead of leaving for the mail program.

#include "platform/ui/Media.h"

#include <memory>
#include <string>
#include <string_view>

namespace quillan::screens::URLExtension {

// A composer, not yet presented, whose delegate (kept weakly) is the given object: addressed to
// the link's resource specifier up to its "?", with the query's "subject" and "body" as subject
// and plain-text body. The query is split at "&" and each piece at its first "="; a piece
// without "=" is skipped, and of repeated names the last wins. Names are compared exactly
// ("Subject" is not "subject"); other names (cc, bcc, ...) are ignored. "+" stays a plus sign.
std::shared_ptr<ui::MailComposeViewController>
composerWithInfoFromUrl(std::string_view mailtoURL, std::weak_ptr<ui::MailComposeViewControllerDelegate> delegate);

// One piece of a mailto link with its percent escapes read as UTF-8 ("%C3%A9" is é). An escape
// that is not two hexadecimal digits stays as written, and a piece whose bytes are then not
// UTF-8 stays as written whole: nothing is lost or turned into replacement characters.
std::string decodeMailtoPiece(std::string_view piece);

} // namespace quillan::screens::URLExtension
