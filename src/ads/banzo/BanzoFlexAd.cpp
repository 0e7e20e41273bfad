/*
 * Builds an ad from a markup dictionary: views and animations are made from short type codes,
 * placed in a container view, and the delegate is told when their assets have loaded or one has
 * failed. Control runs from create to buildFlexAd, then through viewsFromArray and viewOfType,
 * which call each other again for paged content. Values pass through converters that answer with a
 * default when the markup is malformed, so a bad field seldom stops the build. Views that need an
 * asset raise downloadCount_, assetLoaded lowers it, and reaching zero after the build reports
 * success. That count and the first failure are guarded by lock_.
 */
#include "src/ads/banzo/BanzoFlexAd.h"

#include "platform/ui/Font.h"
#include "src/ads/banzo/BanzoDelegateWrapper.h"
#include "src/ads/banzo/BanzoFlexAdContainerView.h"
#include "src/ads/banzo/BanzoFlexViews.h"
#include "src/ads/banzo/BanzoFlexWebView.h"
#include "src/ads/banzo/BanzoMovieView.h"
#include "src/ads/banzo/BanzoURLDownload.h"
#include "src/ads/banzo/BanzoVideoViewController.h"
#include "src/ads/banzo/BanzoView.h"

#include <cmath>
#include <cstdlib>

namespace quillan::banzo {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// A finite number from a number or a string holding one.
std::optional<double> finiteNumber(const Value& value) {
    // Text after a leading number is ignored, so "12px" gives 12.
    double number;
    if (value.isNumber()) number = value.doubleValue();
    else if (const std::string* text = value.string()) {
        // The string must begin with a number; "round" is no number, where a plain read gives 0.
        const char* start = text->c_str();
        char* end = nullptr;
        number = std::strtod(start, &end);
        if (end == start) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Needed for strings too: strtod accepts "inf" and "nan", and reads "1e999" as infinity.
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

// The numbers of an array at the first `count` places; nothing when any is missing or is not a
// finite number.
bool readNumbers(const Value& value, std::size_t count, double* out) {
    // Extra elements past count are ignored. Strings are refused here, unlike in finiteNumber, so
    // ["1", "2"] is no point. On false, out may be partly written and must not be used.
    const Array* numbers = value.array();
    if (!numbers || numbers->size() < count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const Value& element = (*numbers)[i];
        if (!element.isNumber()) return false;
        out[i] = element.doubleValue();
        if (!std::isfinite(out[i])) return false;
    }
    return true;
}

// A missing key and a value of the wrong kind both give null, so callers handle them alike. The
// pointer is borrowed from the markup and lasts no longer than it; stringAt and arrayAt work the
// same way.
const Dictionary* dictionaryAt(const Dictionary& markup, std::string_view key) {
    const Value* value = markup.find(key);
    return value ? value->dictionary() : nullptr;
}

const std::string* stringAt(const Dictionary& markup, std::string_view key) {
    const Value* value = markup.find(key);
    return value ? value->string() : nullptr;
}

const Array* arrayAt(const Dictionary& markup, std::string_view key) {
    const Value* value = markup.find(key);
    return value ? value->array() : nullptr;
}

} // namespace

// Value forms.

bool BanzoFlexAd::boolWithValue(const Value& value, bool defaultValue) {
    // Fractions count as true when they are not zero, so 0.5 is true; NaN and infinity take the
    // default. A string goes to parseBool whatever it holds, so defaultValue does not apply to
    // strings.
    if (value.isNumber()) {
        if (value.isBoolean() || value.isInteger()) return value.boolValue();
        double number = value.doubleValue();
        return std::isfinite(number) ? number != 0 : defaultValue;
    }
    if (const std::string* text = value.string()) return foundation::parseBool(*text);
    return defaultValue;
}

long long BanzoFlexAd::integerWithValue(const Value& value, long long defaultValue, long long minimum,
                                        long long maximum) {
    // Whole numbers take this path to avoid a trip through double, which cannot hold every integer
    // above 2^53 exactly.
    if (value.isInteger() || value.isBoolean()) {
        long long number = value.integerValue();
        // Out of range means the default, not the nearest limit: with limits 0 to 10, a value of
        // 11 gives defaultValue and not 10.
        return number >= minimum && number <= maximum ? number : defaultValue;
    }
    std::optional<double> number = finiteNumber(value);
    if (!number) return defaultValue;
    // Cuts toward zero before the range test, so 3.9 becomes 3, and -0.5 becomes 0 and passes a
    // minimum of 0.
    double whole = std::trunc(*number);
    if (whole < static_cast<double>(minimum) || whole > static_cast<double>(maximum)) return defaultValue;
    return static_cast<long long>(whole);
}

double BanzoFlexAd::floatWithValue(const Value& value, double defaultValue) {
    std::optional<double> number = finiteNumber(value);
    if (!number) return defaultValue;
    // Kept as single precision, where a large number would overflow.
    float single = static_cast<float>(*number);
    // A value such as 1e39 is finite as a double but not as a float, and so takes the default.
    // What is returned has float precision even though the type is double: 0.1 comes back as about
    // 0.1000000015, so avoid exact comparison with decimal constants.
    return std::isfinite(single) ? single : defaultValue;
}

// One bad or missing element discards the whole array in favour of the default; good elements are
// not mixed with default ones. The point, size and transform converters keep to the same rule.
ui::Rect BanzoFlexAd::rectWithValue(const Value& value, ui::Rect defaultValue) {
    double n[4];
    return readNumbers(value, 4, n) ? ui::Rect(n[0], n[1], n[2], n[3]) : defaultValue;
}

ui::Point BanzoFlexAd::pointWithValue(const Value& value, ui::Point defaultValue) {
    double n[2];
    return readNumbers(value, 2, n) ? ui::Point{n[0], n[1]} : defaultValue;
}

ui::Size BanzoFlexAd::sizeWithValue(const Value& value, ui::Size defaultValue) {
    double n[2];
    return readNumbers(value, 2, n) ? ui::Size{n[0], n[1]} : defaultValue;
}

std::optional<ui::Color> BanzoFlexAd::colorWithValue(const Value& value, std::optional<ui::Color> defaultValue) {
    double n[4];
    // Four numbers are required, so [1, 0, 0] without a fourth gives the default. Components are
    // not clamped here.
    if (!readNumbers(value, 4, n)) return defaultValue;
    return ui::Color::rgb(static_cast<float>(n[0]), static_cast<float>(n[1]), static_cast<float>(n[2]),
                          static_cast<float>(n[3]));
}

ui::AffineTransform BanzoFlexAd::affineTransformWithValue(const Value& value, ui::AffineTransform defaultValue) {
    double n[9];
    if (!readNumbers(value, 9, n)) return defaultValue;
    // The markup carries a full three by three matrix, of which the third number in each row is
    // dropped. For example [1,0,0, 0,1,0, 20,5,1] becomes {1, 0, 0, 1, 20, 5}. The dropped numbers
    // must still be present and finite, or readNumbers refuses the array.
    return ui::AffineTransform{n[0], n[1], n[3], n[4], n[6], n[7]};
}

ui::Transform3D BanzoFlexAd::transform3DWithValue(const Value& value, ui::Transform3D defaultValue) {
    double n[16];
    if (!readNumbers(value, 16, n)) return defaultValue;
    return ui::Transform3D::fromValues(std::vector<double>(n, n + 16));
}

// Codes are matched exactly and in lower case; anything else, including a value that is not a
// string, gives the default.
ui::FillMode BanzoFlexAd::fillModeWithValue(const Value& value, ui::FillMode defaultValue) {
    const std::string* code = value.string();
    if (!code) return defaultValue;
    if (*code == "r") return ui::FillMode::Removed;
    if (*code == "f") return ui::FillMode::Forwards;
    if (*code == "b") return ui::FillMode::Backwards;
    if (*code == "fb") return ui::FillMode::Both;
    return defaultValue;
}

ui::MediaTimingFunction BanzoFlexAd::timingFunctionWithValue(const Value& value, const std::string& defaultName) {
    const std::string* code = value.string();
    const char* name = nullptr;
    if (code) {
        if (*code == "l") name = ui::kMediaTimingFunctionLinear;
        else if (*code == "i") name = ui::kMediaTimingFunctionEaseIn;
        else if (*code == "o") name = ui::kMediaTimingFunctionEaseOut;
        else if (*code == "io") name = ui::kMediaTimingFunctionEaseInEaseOut;
    }
    // name is still null for an unknown code as well as for a missing one, so both use the
    // caller's default curve.
    return ui::MediaTimingFunction::functionWithName(name ? name : defaultName);
}

// Limits animations to six layer properties. The builders of basic and keyframe animations return
// null for any other path, and the group then leaves that animation out. The comparison is by
// text, not by pointer.
bool BanzoFlexAd::isAcceptedKeypath(const std::string& keyPath) {
    for (const char* accepted : {ui::kLayerKeyOpacity, ui::kLayerKeyPosition, ui::kLayerKeyBounds,
                                 ui::kLayerKeyZPosition, ui::kLayerKeyBackgroundColor, ui::kLayerKeyTransform})
        if (keyPath == accepted) return true;
    return false;
}

// Also serves as the list of known type codes: none means the code is unknown, and valueOfType and
// the keyframe builder rely on that. "AT" shares the 3D default because valueOfType turns affine
// values into 3D ones.
std::optional<ui::AnimationValue> BanzoFlexAd::defaultAnimationFromValueWithValueType(const std::string& type) {
    if (type == "F") return ui::AnimationValue(0.0);
    if (type == "R") return ui::AnimationValue(ui::Rect());
    if (type == "P") return ui::AnimationValue(ui::Point{});
    if (type == "S") return ui::AnimationValue(ui::Size{});
    if (type == "AT" || type == "T3") return ui::AnimationValue(ui::Transform3D{});
    if (type == "C") return ui::AnimationValue(ui::Color::clear());
    return std::nullopt;
}

std::optional<ui::AnimationValue> BanzoFlexAd::defaultAnimationToValueWithValueType(const std::string& type) {
    // Numbers are the one type whose end default differs from its start, so an opacity animation
    // that gives neither value runs from 0 to 1 and fades in.
    if (type == "F") return ui::AnimationValue(1.0);
    return defaultAnimationFromValueWithValueType(type);
}

std::optional<ui::AnimationValue> BanzoFlexAd::valueOfType(const std::string& type, const Value& value,
                                                           DefaultValueProvider provider) {
    // Fetched first for two reasons: it rejects unknown codes, and it supplies the default for the
    // conversions below. The type held here must match the std::get in the branch for that code,
    // or std::get throws, so change the default tables and these branches together.
    std::optional<ui::AnimationValue> fallback = provider == DefaultValueProvider::From
                                                     ? defaultAnimationFromValueWithValueType(type)
                                                     : defaultAnimationToValueWithValueType(type);
    if (!fallback) return std::nullopt;
    if (type == "F") return ui::AnimationValue(floatWithValue(value, std::get<double>(*fallback)));
    if (type == "R") return ui::AnimationValue(rectWithValue(value, std::get<ui::Rect>(*fallback)));
    if (type == "P") return ui::AnimationValue(pointWithValue(value, std::get<ui::Point>(*fallback)));
    if (type == "S") return ui::AnimationValue(sizeWithValue(value, std::get<ui::Size>(*fallback)));
    if (type == "AT") {
        ui::Transform3D identity;
        return ui::AnimationValue(ui::Transform3D::fromAffine(affineTransformWithValue(value, identity.affine())));
    }
    if (type == "T3") return ui::AnimationValue(transform3DWithValue(value, std::get<ui::Transform3D>(*fallback)));
    // Just "C" can get this far. A type code added to the default tables without a branch above
    // would be read as a colour.
    std::optional<ui::Color> color = colorWithValue(value, std::nullopt);
    return color ? ui::AnimationValue(*color) : fallback;
}

// Gives the four-number form that colorWithValue reads. A grey colour stores its level and alpha,
// so the level is repeated: level 0.4 with alpha 1 becomes [0.4, 0.4, 0.4, 1]. Colours of other
// models give none.
std::optional<Array> BanzoFlexAd::arrayWithColor(const std::optional<ui::Color>& color) {
    if (!color) return std::nullopt;
    const auto& c = color->components();
    if (color->model() == ui::Color::kModelRGB && c.size() >= 4)
        return Array{Value(double(c[0])), Value(double(c[1])), Value(double(c[2])), Value(double(c[3]))};
    if (color->model() == ui::Color::kModelMonochrome && c.size() >= 2)
        return Array{Value(double(c[0])), Value(double(c[0])), Value(double(c[0])), Value(double(c[1]))};
    return std::nullopt;
}

void BanzoFlexAd::setObjectIfNotNull(const std::optional<Value>& object, Dictionary& dictionary,
                                     const std::string& key) {
    // Leaves the key out for both none and null, so a reader of the dictionary never meets a null
    // stored by this call.
    if (object && !object->isNull()) dictionary.set(key, *object);
}

// The ad.

std::shared_ptr<BanzoFlexAd> BanzoFlexAd::create(const Dictionary& markup, std::weak_ptr<BanzoFlexAdDelegate> delegate,
                                                 std::weak_ptr<BanzoDelegateWrapper> pubDelegate,
                                                 const ui::Rect& frame, std::shared_ptr<network::LoadGroup> loads) {
    // Construction and building are separate steps because building calls weak_from_this and
    // shared_from_this, which do not work until make_shared has returned.
    auto ad = std::make_shared<BanzoFlexAd>(markup, std::move(delegate), std::move(pubDelegate), frame);
    // Has to precede buildFlexAd, since web views read loads_ while they are being made. On
    // malformed markup the delegate hears of the failure from inside buildFlexAd, before create
    // returns the ad.
    ad->loads_ = std::move(loads);
    ad->buildFlexAd();
    return ad;
}

BanzoFlexAd::BanzoFlexAd(const Dictionary& markup, std::weak_ptr<BanzoFlexAdDelegate> delegate,
                         std::weak_ptr<BanzoDelegateWrapper> pubDelegate, const ui::Rect& frame)
    : delegate_(std::move(delegate)), pubDelegate_(std::move(pubDelegate)),
      containerView_(std::make_shared<BanzoFlexAdContainerView>(frame)), decodedMarkup_(markup) {}

BanzoFlexAd::~BanzoFlexAd() {
    if (loadedTimer_) loadedTimer_->invalidate();
    decodedMarkup_.reset();
    // The container is shared and may outlive the ad in a view tree, so it is told that the ad
    // behind it is going.
    containerView_->flexAdKilled();
}

long BanzoFlexAd::downloadCount() const {
    // Assets may report from other threads while the count is read, hence the lock even for a
    // plain read.
    std::lock_guard guard(lock_);
    return downloadCount_;
}

void BanzoFlexAd::buildFlexAd() {
    // A reference into decodedMarkup_, which assetsDidFinishLoading clears. That must not happen
    // while this method or anything it calls is still reading the markup.
    const Dictionary& markup = *decodedMarkup_;
    AssetTable assets;
    // The asset table is optional, but if present it must be well formed: one entry without a "u"
    // string fails the whole ad before any view is made. Elsewhere a malformed view is merely
    // skipped.
    if (const Value* table = markup.find("$")) {
        const Dictionary* entries = table->dictionary();
        if (!entries) return didFailWithError(foundation::Error(kBanzoFlexAdErrorDomain, -1));
        assets.reserve(entries->size());
        for (const auto& [name, entry] : *entries) {
            const Dictionary* asset = entry.dictionary();
            const std::string* url = asset ? stringAt(*asset, "u") : nullptr;
            if (!url) return didFailWithError(foundation::Error(kBanzoFlexAdErrorDomain, -1));
            // Names are a dictionary's keys; were one to repeat, its first entry would answer.
            assets.try_emplace(name, *url);
        }
    }
    ui::Rect area = rectWithValue(markup["ta"], ui::Rect());
    // Both sides must reach 44, or the whole container takes touches. An area 100 wide and 30 high
    // is replaced, as is a missing one, which starts out empty.
    if (area.width() < 44.0 || area.height() < 44.0) area = containerView_->bounds();
    containerView_->setTouchableArea(area);
    if (const Array* views = arrayAt(markup, "v")) {
        // Holds back the finished report while views are still being counted. If the first of two
        // images loads at once, the count goes from 1 to 0 before the second has raised it, and
        // without this flag the ad would report success too early.
        building_ = true;
        for (const auto& view : viewsFromArray(*views, assets)) containerView_->addSubview(view);
        building_ = false;
    }
    containerView_->setInitialTouchIgnoreDuration(static_cast<float>(floatWithValue(markup["itid"], 0)));
    containerView_->setUseCATransaction(boolWithValue(markup["ucat"], true));
    // Covers an ad with no assets as well as one whose assets all answered during the build, when
    // assetLoaded kept silent. The short delay lets create return before the delegate hears of the
    // load, and the weak pointer keeps the timer from holding the ad alive.
    if (downloadCount() == 0) {
        std::weak_ptr<BanzoFlexAd> weak = weak_from_this();
        loadedTimer_ = foundation::performAfterDelay(
            [weak] {
                if (auto self = weak.lock()) self->assetsDidFinishLoading();
            },
            0.1);
    }
}

std::vector<std::shared_ptr<ui::View>> BanzoFlexAd::viewsFromArray(const Array& elements, const AssetTable& assets) {
    std::vector<std::shared_ptr<ui::View>> built;
    for (const Value& element : elements) {
        const Dictionary* markup = element.dictionary();
        const std::string* type = markup ? stringAt(*markup, "t") : nullptr;
        // Elements that are not dictionaries, lack a type or have one that viewOfType does not
        // build are skipped, and the rest of the array still goes through.
        if (!type) continue;
        const ui::Rect frame = rectWithValue((*markup)["f"], ui::Rect());
        std::function<void()> startAsset;
        std::shared_ptr<ui::View> view = viewOfType(*type, *markup, frame, assets, startAsset);
        if (!view) continue;
        // Asset counting, animation, tag and container are for views that implement the protocol.
        // Others still get a background, an anchor point and, if marked, the click animation role.
        auto* flex = dynamic_cast<BanzoFlexAdViewProtocol*>(view.get());
        if (flex) {
            // Passed as a weak pointer: the ad owns the container that holds these views, and a
            // strong one back would form a cycle that keeps both alive.
            flex->setFlexAd(weak_from_this());
            flex->setPubDelegate(pubDelegate_);
            if (flex->requiresAsset()) {
                std::lock_guard guard(lock_);
                ++downloadCount_;
            }
        }
        view->setBackgroundColor(colorWithValue((*markup)["bgc"], ui::Color::clear()));
        view->layer().anchorPoint = pointWithValue((*markup)["ap"], view->layer().anchorPoint);
        // Presence of the key is enough; its value is not read, so even false marks the view.
        if (markup->contains("cav")) containerView_->setClickAnimationView(view);
        if (flex) {
            if (const Array* animations = arrayAt(*markup, "a"))
                flex->setAnimation(animationGroupFromArray(*animations, dictionaryAt(*markup, "ag")));
            if (const std::string* tag = stringAt(*markup, "ut")) flex->setUiTag(*tag);
            flex->setContainerView(containerView_);
        }
        built.push_back(view);
        // Started once the view is counted, so an answer at once still finds the count.
        if (startAsset) startAsset();
    }
    return built;
}

// Makes the view but does not start its load. Loading is handed back in startAsset, because the
// caller must first wire up the view and count it; kinds that have nothing to start leave
// startAsset empty. Null means that the element is left out.
std::shared_ptr<ui::View> BanzoFlexAd::viewOfType(const std::string& type, const Dictionary& markup,
                                                  const ui::Rect& frame, const AssetTable& assets,
                                                  std::function<void()>& startAsset) {
    auto pub = pubDelegate_.lock();
    auto cornerRadius = [&](ui::View& view) {
        // Without the key the corners stay as they are. The 6.5 applies when the key is there but
        // holds no usable number.
        if (markup.contains("br")) view.layer().cornerRadius = floatWithValue(markup["br"], 6.5);
    };
    if (type == "l") {
        auto label = std::make_shared<BanzoLabelView>(frame);
        if (const std::string* text = stringAt(markup, "x")) label->setText(*text);
        const double size = floatWithValue(markup["fs"], ui::Font::systemFontSize());
        const std::string* fontName = stringAt(markup, "fn");
        auto font = fontName ? ui::Font::fontWithName(*fontName, size) : nullptr;
        // A missing or unknown font name gives the system font at the same size.
        label->setFont(font ? font : ui::Font::systemFontOfSize(size));
        std::optional<ui::Color> color = colorWithValue(markup["fco"], std::nullopt);
        // An explicit colour wins. Otherwise "fc" of 1 picks the host's secondary text colour and
        // anything else the primary one, with grey and black standing in when the wrapper is gone.
        if (!color) {
            if (integerWithValue(markup["fc"], 0) == 1) color = pub ? pub->secondaryTextColor() : ui::Color::grayColor();
            else color = pub ? pub->primaryTextColor() : ui::Color::blackColor();
        }
        label->setTextColor(*color);
        label->setAdjustsFontSizeToFitWidth(boolWithValue(markup["afstfw"], true));
        label->setMinimumFontSize(floatWithValue(markup["mfs"], 8.0));
        label->setNumberOfLines(static_cast<int>(integerWithValue(markup["nol"], 1)));
        cornerRadius(*label);
        return label;
    }
    if (type == "i") {
        const std::string* asset = stringAt(markup, "$");
        if (!asset) return nullptr;
        // An asset the table does not hold starts a download of no URL, which fails the image.
        auto found = assets.find(*asset);
        std::string url = found != assets.end() ? found->second : std::string();
        auto image = std::make_shared<BanzoImageView>(frame);
        // The bevel settings, "br" among them, are read just for a beveled image; a plain one
        // ignores them.
        if (boolWithValue(markup["b"], false)) {
            image->setBeveled(true);
            image->setBevelWidth(static_cast<float>(floatWithValue(markup["bw"], 0.5)));
            image->setBevelRadius(static_cast<float>(floatWithValue(markup["br"], 6.5)));
            image->setBevelCornerMeetingPoint(static_cast<float>(floatWithValue(markup["bcmp"], 0.5)));
            // The dereference is sound because colorWithValue hands back its default, which is set
            // here, when the markup has no usable colour. The background type below relies on the
            // same thing.
            image->setBevelDarkColor(*colorWithValue(markup["bdc"], ui::Color::white(0.4f, 1.0f)));
        }
        std::weak_ptr<BanzoImageView> weak = image;
        // Runs after this method has returned, so it captures the URL by value. The weak pointer
        // makes it do nothing if the view has already gone.
        startAsset = [weak, url] {
            if (auto view = weak.lock()) view->setImageURL(url);
        };
        return image;
    }
    if (type == "bg") {
        ui::Color base = *colorWithValue(markup["bc"], pub ? pub->adBackgroundColor() : ui::Color::whiteColor());
        auto gradient = std::make_shared<BanzoGradientView>(frame, base,
                                                            static_cast<float>(floatWithValue(markup["ia"], 0.5)),
                                                            static_cast<float>(floatWithValue(markup["ia"], 0.4375)));
        cornerRadius(*gradient);
        return gradient;
    }
    if (type == "p") {
        const std::string* presentation = stringAt(markup, "pr");
        // A missing presentation is accepted the same as "s"; any other code drops the whole paged
        // view.
        if (presentation && *presentation != "s") return nullptr;
        // The limits keep the value within unsigned before the cast. An initial page of -1 becomes
        // page 0 instead of wrapping to a huge number.
        auto paged = BanzoPagingScrollView::create(
            frame, static_cast<unsigned>(integerWithValue(markup["ip"], 0, 0, std::numeric_limits<unsigned>::max())));
        const Array* pages = arrayAt(markup, "p");
        // Capped at 1048576 so that the size fits an int.
        const int count = pages ? static_cast<int>(std::min<std::size_t>(pages->size(), 1 << 20)) : 0;
        paged->setNumberOfPages(count, containerView_);
        for (int page = 0; page < count; ++page) {
            const Dictionary* pageMarkup = (*pages)[page].dictionary();
            const Array* views = pageMarkup ? arrayAt(*pageMarkup, "v") : nullptr;
            // A page without views is left blank but keeps its place, so later pages do not shift
            // down.
            if (!views) continue;
            // Assets of nested views are counted and started in this call, before the paged view
            // itself has been returned.
            for (const auto& view : viewsFromArray(*views, assets)) paged->addContentSubview(view, page);
        }
        return paged;
    }
    if (type == "P") return std::make_shared<BanzoPlainView>(frame);
    if (type == "wv") {
        const std::string* url = stringAt(markup, "u");
        // A URL takes precedence, and the inline HTML is looked up just when there is none. With
        // neither, no view is made.
        const std::string* html = url ? nullptr : stringAt(markup, "html");
        if (!url && !html) return nullptr;
        auto web = BanzoFlexWebView::create(frame);
        if (auto slot = pub ? pub->adView() : nullptr) slot->sharePagesWith(*web);
        if (loads_) web->setFetchPolicy(ui::WebFetchPolicy::backgroundTraffic(BanzoURLDownload::kTotalTimeoutInterval, loads_));
        std::weak_ptr<BanzoFlexWebView> weak = web;
        std::optional<Value> data;
        if (const Value* given = markup.find("d")) data = *given;
        // Holds either the URL or the HTML text; fromURL records which, and the start function
        // below picks the matching load call.
        std::string address = url ? *url : *html;
        const std::string* base = stringAt(markup, "base");
        std::optional<std::string> baseURL = base ? std::optional<std::string>(*base) : std::nullopt;
        const bool fromURL = url != nullptr;
        Dictionary sdkData;
        // Gives the page the host's colours as number arrays. Without a wrapper, or for a colour
        // that has no array form, the key is absent.
        setObjectIfNotNull(arrayWithColor(pub ? std::optional<ui::Color>(pub->primaryTextColor()) : std::nullopt), sdkData, "ptc");
        setObjectIfNotNull(arrayWithColor(pub ? std::optional<ui::Color>(pub->secondaryTextColor()) : std::nullopt), sdkData, "stc");
        setObjectIfNotNull(arrayWithColor(pub ? std::optional<ui::Color>(pub->adBackgroundColor()) : std::nullopt), sdkData, "bgc");
        startAsset = [weak, data, address, baseURL, fromURL, sdkData] {
            auto view = weak.lock();
            if (!view) return;
            // Both sets of data are handed to the view before loading begins, and
            // feedDataThroughJavaScript follows the load call. Keep this order when adding a step.
            if (data) view->passInData(*data);
            view->passInSDKData(sdkData);
            if (fromURL) view->loadContentURL(address);
            else view->loadElementHTML(address, baseURL.value_or(""));
            view->feedDataThroughJavaScript();
        };
        return web;
    }
    if (type == "m") {
        if (!BanzoVideoViewController::hasNewMovieAPI()) return nullptr;
        const std::string* url = stringAt(markup, "u");
        auto movie = BanzoMovieView::create(frame, url ? std::optional<std::string>(*url) : std::nullopt);
        long long scaling = integerWithValue(markup["msm"], 2);
        // Only 0 to 3 can reach the cast to the enum; other numbers become 2. The ready state
        // below is narrowed in the same way to 0, 1 or 2, with 1 as its default.
        if (scaling != 0 && scaling != 1 && scaling != 3) scaling = 2;
        movie->setScalingMode(static_cast<ui::MovieScalingMode>(scaling));
        movie->setRepeat(boolWithValue(markup["mr"], false));
        movie->setRemoveOnCompletion(boolWithValue(markup["mroc"], false));
        long long ready = integerWithValue(markup["mrs"], 1);
        if (ready != 0 && ready != 2) ready = 1;
        movie->setReadyState(static_cast<int>(ready));
        // With several movies in the markup, the last one built is the one remembered here.
        movieView_ = movie;
        return movie;
    }
    return nullptr;
}

std::shared_ptr<ui::Animation> BanzoFlexAd::basicAnimationFromDictionary(const Dictionary& markup) {
    const std::string* keyPath = stringAt(markup, "kp");
    const std::string* type = stringAt(markup, "vt");
    if (!keyPath || !isAcceptedKeypath(*keyPath) || !type) return nullptr;
    auto from = valueOfType(*type, markup["fv"], DefaultValueProvider::From);
    auto to = valueOfType(*type, markup["tv"], DefaultValueProvider::To);
    // This happens for an unknown type code. A missing or malformed value does not get here as
    // none, since valueOfType has already put the default in its place.
    if (!from || !to) return nullptr;
    auto animation = std::make_shared<ui::BasicAnimation>();
    animation->setKeyPath(*keyPath);
    animation->setFromValue(*from);
    animation->setToValue(*to);
    animation->setTimingFunction(timingFunctionWithValue(markup["tf"], ui::kMediaTimingFunctionLinear));
    return animation;
}

std::shared_ptr<ui::Animation> BanzoFlexAd::keyframeAnimationFromDictionary(const Dictionary& markup) {
    const std::string* keyPath = stringAt(markup, "kp");
    const std::string* type = stringAt(markup, "vt");
    const Array* values = arrayAt(markup, "vs");
    if (!keyPath || !isAcceptedKeypath(*keyPath) || !type || !values) return nullptr;
    // Checks the type before any value is converted. Since the type is known from here on, each
    // value converts to something, and the converted list keeps the length that the key times were
    // checked against.
    if (!defaultAnimationToValueWithValueType(*type)) return nullptr;
    std::optional<std::vector<double>> keyTimes;
    if (const Value* times = markup.find("kt")) {
        const Array* array = times->array();
        // Key times are optional, but one bad entry refuses the whole animation. There must be one
        // time per value.
        if (!array || array->size() != values->size() || array->empty()) return nullptr;
        keyTimes.emplace();
        for (const Value& time : *array) {
            if (!time.isNumber() || !std::isfinite(time.doubleValue())) return nullptr;
            keyTimes->push_back(time.doubleValue());
        }
        // Times are fractions of the duration and must start at 0 and end at 1. A single value
        // with a key time is therefore refused, as one number cannot be both.
        if (keyTimes->front() != 0.0 || keyTimes->back() != 1.0) return nullptr;
    }
    std::optional<std::vector<ui::MediaTimingFunction>> functions;
    if (const Value* codes = markup.find("tfs")) {
        const Array* array = codes->array();
        // One curve for each gap between values, so three values need two curves. Adding 1 on the
        // left avoids subtracting from an unsigned size that may be 0.
        if (!array || array->size() + 1 != values->size()) return nullptr;
        functions.emplace();
        for (const Value& code : *array) {
            // A code that is not a string refuses the animation, while an unknown string is taken
            // as linear.
            if (!code.isString()) return nullptr;
            functions->push_back(timingFunctionWithValue(code, ui::kMediaTimingFunctionLinear));
        }
    }
    std::vector<ui::AnimationValue> converted;
    converted.reserve(values->size());
    // A malformed value takes the end default and keeps its slot, so a bad number among type "F"
    // values becomes 1 and does not shift the others against their times.
    for (const Value& value : *values)
        if (auto v = valueOfType(*type, value, DefaultValueProvider::To)) converted.push_back(std::move(*v));
    auto animation = std::make_shared<ui::KeyframeAnimation>();
    animation->setKeyPath(*keyPath);
    animation->setValues(std::move(converted));
    if (keyTimes) animation->setKeyTimes(std::move(*keyTimes));
    if (functions) animation->setTimingFunctions(std::move(*functions));
    return animation;
}

// Builds what it can and skips elements of unknown type or with unusable markup. While doing so it
// tracks the latest end among the animations, which becomes the group's length if the markup gives
// none.
std::shared_ptr<ui::AnimationGroup> BanzoFlexAd::animationGroupFromArray(const Array& elements,
                                                                         const Dictionary* properties) {
    std::vector<std::shared_ptr<ui::Animation>> animations;
    float latestEnd = 0;
    for (const Value& element : elements) {
        const Dictionary* markup = element.dictionary();
        const std::string* type = markup ? stringAt(*markup, "t") : nullptr;
        if (!type) continue;
        std::shared_ptr<ui::Animation> animation;
        if (*type == "B") animation = basicAnimationFromDictionary(*markup);
        else if (*type == "K") animation = keyframeAnimationFromDictionary(*markup);
        if (!animation) continue;
        const double begin = floatWithValue((*markup)["bt"], 0), offset = floatWithValue((*markup)["to"], 0);
        const double repeat = floatWithValue((*markup)["rc"], 1.0), duration = floatWithValue((*markup)["d"], 0.25);
        const double speed = floatWithValue((*markup)["s"], 1.0);
        animation->setBeginTime(begin);
        animation->setTimeOffset(offset);
        animation->setRepeatCount(repeat);
        animation->setDuration(duration);
        animation->setAutoreverses(boolWithValue((*markup)["ar"], false));
        animation->setRemovedOnCompletion(boolWithValue((*markup)["roc"], true));
        animation->setFillMode(fillModeWithValue((*markup)["fm"], ui::FillMode::Removed));
        animation->setSpeed(speed);
        // A stopped animation (speed 0) never ends, so it adds nothing to the group's length.
        if (speed != 0) {
            // For example begin 1, offset 0, duration 0.5, repeat 2 and speed 2 give (1 + 0 + 1) /
            // 2 = 1 second.
            const float end = static_cast<float>((begin + offset + duration * repeat) / speed);
            // latestEnd starts at 0, so a negative end, as from a negative speed, does not change
            // it. An end too large for a float is ignored too.
            if (std::isfinite(end) && end > latestEnd) latestEnd = end;
        }
        animations.push_back(std::move(animation));
    }
    if (animations.empty()) return nullptr;
    static const Dictionary kNoProperties;
    const Dictionary& group = properties ? *properties : kNoProperties;
    auto animation = ui::AnimationGroup::animation();
    animation->setAnimations(std::move(animations));
    // A duration in the markup replaces the computed one even if it is shorter than the animations
    // inside.
    animation->setDuration(floatWithValue(group["d"], latestEnd));
    animation->setBeginTime(floatWithValue(group["bt"], 0));
    animation->setTimeOffset(floatWithValue(group["to"], 0));
    animation->setRepeatCount(floatWithValue(group["rc"], 1.0));
    animation->setAutoreverses(boolWithValue(group["ar"], false));
    animation->setRemovedOnCompletion(boolWithValue(group["roc"], true));
    animation->setFillMode(fillModeWithValue(group["fm"], ui::FillMode::Removed));
    animation->setSpeed(floatWithValue(group["s"], 1.0));
    return animation;
}

// Loading.

void BanzoFlexAd::assetLoaded() {
    // The decision is made under the lock, so just one caller sees the count reach 0. The report
    // follows after the lock is released, as the delegate may call downloadCount or failedAsset,
    // which take the same lock.
    bool finished;
    {
        std::lock_guard guard(lock_);
        finished = --downloadCount_ == 0;
    }
    if (finished && !building_) assetsDidFinishLoading();
}

void BanzoFlexAd::assetFailedToLoad(std::string address, std::string reason) {
    {
        std::lock_guard guard(lock_);
        // The first failure is kept and later ones do not overwrite it, though each still sends
        // its own report to the delegate. The count is not lowered here.
        if (!failedAsset_) failedAsset_ = FailedAsset{std::move(address), std::move(reason)};
    }
    std::weak_ptr<BanzoFlexAd> weak = weak_from_this();
    // Does not wait, so a loading thread is not held up by the delegate. The report carries no
    // error object; the address and reason are available from failedAsset.
    foundation::performOnMainThread(
        [weak] {
            if (auto self = weak.lock()) self->didFailWithError(std::nullopt);
        },
        false);
}

BanzoFlexAd::FailedAsset BanzoFlexAd::failedAsset() const {
    std::lock_guard guard(lock_);
    // Both fields are empty when nothing has failed.
    return failedAsset_.value_or(FailedAsset{});
}

void BanzoFlexAd::assetsDidFinishLoading() {
    // The delegate is told on the main thread. A call from elsewhere posts itself there without
    // waiting and ends quietly if the ad has been released meanwhile.
    if (!foundation::RunLoop::isMainThread()) {
        std::weak_ptr<BanzoFlexAd> weak = weak_from_this();
        foundation::performOnMainThread(
            [weak] {
                if (auto self = weak.lock()) self->assetsDidFinishLoading();
            },
            false);
        return;
    }
    loadedTimer_.reset();
    // The markup has served its purpose once the views exist. buildFlexAd reads it without a
    // check, so it cannot run again after this.
    decodedMarkup_.reset();
    // Keeps the ad alive through the callback even if the delegate lets go of its last reference
    // there.
    auto self = shared_from_this();
    if (auto delegate = delegate_.lock()) delegate->flexAdDidLoad(self);
}

// Calls the delegate on the current thread, unlike assetsDidFinishLoading, so a caller on another
// thread has to switch first, as assetFailedToLoad does.
void BanzoFlexAd::didFailWithError(const std::optional<foundation::Error>& error) {
    auto self = shared_from_this();
    if (auto delegate = delegate_.lock()) delegate->flexAdDidFailLoadWithError(self, error);
}

// Notices.

void BanzoFlexAd::notifyOfMovieEvent(const std::string& event) {
    // Collects the pages first and notifies them afterwards, so a page that changes the view tree
    // in response cannot disturb the walk. The strong pointers keep the collected pages alive
    // until each has been told.
    std::vector<std::shared_ptr<BanzoWebView>> pages;
    // A std::function because the lambda calls itself by name. It visits a view before its
    // subviews, to any depth.
    std::function<void(const std::shared_ptr<ui::View>&)> walk = [&](const std::shared_ptr<ui::View>& view) {
        if (auto page = std::dynamic_pointer_cast<BanzoWebView>(view)) pages.push_back(page);
        for (const auto& subview : view->subviews()) walk(subview);
    };
    walk(containerView_);
    for (const auto& page : pages) page->notifyHtmlOfEvent(event);
}

void BanzoFlexAd::sendToTree(void (BanzoFlexAdViewProtocol::*notice)()) {
    // Views that do not implement the protocol are passed over by the container's walk. The five
    // notices below differ just in the member pointer they send, and the wrapper's modalNotice
    // calls them ahead of the host.
    containerView_->forEachFlexView([notice](ui::View&, BanzoFlexAdViewProtocol& flex) { (flex.*notice)(); });
}

void BanzoFlexAd::applicationWillTerminate() { sendToTree(&BanzoFlexAdViewProtocol::applicationWillTerminate); }
void BanzoFlexAd::willPresentFullScreenModal() { sendToTree(&BanzoFlexAdViewProtocol::willPresentFullScreenModal); }
void BanzoFlexAd::didPresentFullScreenModal() { sendToTree(&BanzoFlexAdViewProtocol::didPresentFullScreenModal); }
void BanzoFlexAd::willDismissFullScreenModal() { sendToTree(&BanzoFlexAdViewProtocol::willDismissFullScreenModal); }
void BanzoFlexAd::didDismissFullScreenModal() { sendToTree(&BanzoFlexAdViewProtocol::didDismissFullScreenModal); }

} // namespace quillan::banzo
