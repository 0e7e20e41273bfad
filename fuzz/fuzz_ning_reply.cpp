// The community service's reply, as the service and the three community screens act on it: the
// first byte picks the call (login, profile, status, photo, blog post), the rest is the reply
// body. Whatever the bytes, the delegate hears exactly once with the call's tag, only a login
// reply carrying both token halves logs the member in, and the screens take the result without
// crashing.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "platform/ui/UI.h"
#include "src/formats/JSONDeserializer.h"
#include "src/formats/KeychainItem.h"
#include "src/social/ning/NingScreens.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

using namespace quillan;
using namespace quillan::social;

namespace {

class Counter : public NingDomainServiceDelegate {
public:
    void serviceCallBack(const NingServiceResult& result) override {
        ++calls;
        type = result.type;
    }
    int calls = 0;
    std::string type;
};

struct Setting {
    std::shared_ptr<NingProfileViewController> profile;
    std::shared_ptr<NingLoginViewController> login;
    std::shared_ptr<NingMessageViewController> composer;
};

Setting& setting() {
    static Setting* s = [] {
        auto* made = new Setting();
        std::string home = (std::filesystem::temp_directory_path() / "quillan-fuzz-ning-XXXXXX").string();
        if (!::mkdtemp(home.data())) std::abort();
        foundation::setHomeDirectory(home);
        foundation::setLogSink([](const std::string&) {});
        security::Keychain::setShared(security::Keychain::inMemory());
        auto defaults = foundation::UserDefaults::standardUserDefaults();
        defaults->setString("ckey", kNingConsumerKeyDefault);
        defaults->setString("harbour", kNingSubdomainDefault);
        // Nothing may leave the machine: the service's address is a closed local port.
        defaults->setString("http://127.0.0.1:1", kNingAPIBaseSetting);
        formats::KeychainItem(kNingConsumerSecretItem).setObject(foundation::Value("csecret"), security::kSecValueData);
        made->profile = std::make_shared<NingProfileViewController>();
        made->profile->view();
        // A picture is shown already, so a reply's picture address is never fetched.
        made->profile->profileImageView()->setImage(ui::Image::filled(1, 1, 0, 0, 0));
        made->login = std::make_shared<NingLoginViewController>();
        made->login->view();
        made->login->viewWillAppear(false);
        made->composer = std::make_shared<NingMessageViewController>();
        made->composer->setNingApiType(NingAddBlogPostApi);
        made->composer->view();
        return made;
    }();
    return *s;
}

bool loginReplyCarriesToken(const std::optional<foundation::Dictionary>& reply) {
    if (!reply) return false;
    const foundation::Value* entry = reply->find("entry");
    if (!entry || !entry->isDictionary()) return false;
    const foundation::Value* key = entry->dictionary()->find("oauthToken");
    const foundation::Value* secret = entry->dictionary()->find("oauthTokenSecret");
    return key && secret && key->isString() && secret->isString() && !key->string()->empty() &&
           !secret->string()->empty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Setting& s = setting();
    static const char* const kTags[] = {NingAuthenticateApi, NingGetUserInfoApi, NingUpdateStatusApi, NingAddPhotoApi,
                                        NingAddBlogPostApi};
    const std::string tag = kTags[data[0] % 5];
    std::optional<foundation::Data> body;
    if (size > 1) body = foundation::Data(data + 1, data + size);

    auto service = NingDomainService::create();
    auto counter = std::make_shared<Counter>();
    service->setDelegate(counter);
    const bool before = service->userIsLoggedin();
    service->replyReceived(tag, body);
    if (counter->calls != 1 || counter->type != tag) __builtin_trap();
    const bool expected = tag == NingAuthenticateApi
                              ? loginReplyCarriesToken(body ? formats::JSONExtensions::dictionaryWithJSONData(
                                                                      *body, formats::JSONLimits::capped(
                                                                                 NingDomainService::kMaximumReplyLength))
                                                            : std::nullopt)
                              : before;
    if (service->userIsLoggedin() != expected) __builtin_trap();

    NingServiceResult result;
    result.type = tag;
    if (body) result.response = formats::JSONExtensions::dictionaryWithJSONData(*body);
    if (tag == NingGetUserInfoApi) s.profile->serviceCallBack(result);
    else if (tag == NingAuthenticateApi) s.login->serviceCallBack(result);
    else s.composer->serviceCallBack(result);
    ui::AlertView::clearRecords();
    return 0;
}
