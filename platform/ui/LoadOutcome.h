#pragma once
// What became of what a screen loads (or last sent), as the screen says it where that ends. A
// program that prints screens reads it of every screen it shows through one call
// (ViewController::loadOutcome), never from the lines it prints.

#include <string>
#include <utility>

namespace quillan::ui {

class WebView;

struct LoadOutcome {
    enum class Kind {
        // The screen says nothing of its load: a screen that loads anything must say what became
        // of it, so this is the platform's default and a fault wherever it is read.
        Unreported,
        Loaded,
        // Still on its way (a page, a sound) however long a program waited.
        Loading,
        Failed,
        NotLoaded,
    };
    // What a screen that loaded nothing waits for, which a run may give it.
    enum class Waits { Nothing, Network, Position };
    Kind kind = Kind::Loaded;
    // Failed: what could not be done ("load", "send the message", "log in") and to what (an
    // address as the screen names it; "" when none); both empty when the reason says it all (a
    // page that was stopped). Loading: the address still on its way.
    std::string verb;
    std::string address;
    // Failed and NotLoaded: why, in a user's words.
    std::string reason;
    Waits waits = Waits::Nothing;

    static LoadOutcome unreported() { return {Kind::Unreported, "", "", "", Waits::Nothing}; }
    static LoadOutcome loaded() { return {}; }
    static LoadOutcome loading(std::string address) {
        return {Kind::Loading, "", std::move(address), "", Waits::Nothing};
    }
    static LoadOutcome failed(std::string address, std::string reason, std::string verb = "load") {
        return {Kind::Failed, std::move(verb), std::move(address), std::move(reason), Waits::Nothing};
    }
    static LoadOutcome notLoaded(std::string reason, Waits waits = Waits::Nothing) {
        return {Kind::NotLoaded, "", "", std::move(reason), waits};
    }
    bool isLoaded() const { return kind == Kind::Loaded; }
};

// What became of the page a web view shows, or of the last page it was asked for: stopped for
// passing its limits, failed (its fetch, or a server's error page shown in its place), still
// loading, or loaded. A view never asked for a page has loaded nothing.
LoadOutcome webPageOutcome(const WebView& web);

// The reason a server's error status is said with ("the server answered 404 Not Found").
std::string serverAnsweredReason(int statusCode);

} // namespace quillan::ui
