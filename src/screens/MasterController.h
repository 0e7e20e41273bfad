#pragma once
// Main thread only.
// The base of nearly every content screen: a navigation bar that slides away and back, the
// header image, one-button alerts, full-screen video and audio played inside the screen.

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Image.h"
#include "platform/ui/Media.h"
#include "platform/ui/ViewController.h"
#include "src/content/Entities.h"
#include "src/screens/SmallViews.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::screens {

// The text on one line, white space collapsed, cut after about `limit` bytes (at a character
// boundary, with "...") so a summary row stays one line.
std::string summaryExcerpt(std::string_view text, std::size_t limit = 100);
// How many texts summaryExcerpt has cut so far (main thread): what prints a summary compares the
// count before and after to say that it cut some.
std::size_t summaryExcerptsCut();

// What became of what a screen loads (or last sent): every screen says it (ui::ViewController).
using LoadOutcome = ui::LoadOutcome;

class MasterController : public ui::ViewController {
public:
    MasterController();
    MasterController(const std::string& nibName, const std::string& bundle);
    ~MasterController() override;

    std::shared_ptr<ui::Image> headerImage() const { return headerImage_; }
    void setHeaderImage(std::shared_ptr<ui::Image> image) { headerImage_ = std::move(image); }
    bool isNavigationBarHidden() const { return isNavigationBarHidden_; }
    // Where audio controls show; screens without one still play audio, with no controls.
    std::shared_ptr<ui::View> audioView() const { return audioView_; }
    void setAudioView(std::shared_ptr<ui::View> view) { audioView_ = std::move(view); }
    std::shared_ptr<CustomActivityView> customActivityView() const { return customActivityView_; }
    std::shared_ptr<ui::MoviePlayer> moviePlayer() const { return moviePlayer_; }

    void viewDidLoad() override;
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }

    // Slide the navigation controller's bar up out of view and back, in 1.0 s animations
    // named "hideNavigationBarView" and "showNavigationBarView".
    void hideNavigationBarView();
    void showNavigationBarView();
    void toggleNavigationBarView();

    // Full screen: the movie screen where players offer a view, else the platform player.
    void playVideoAtURL(const std::string& url);
    void playVideoWithLink(const content::Link& link);
    // In the audio area, with the "Loading Audio..." panel until the player can play.
    void playAudioWithLink(const content::Link& link);

    void playerContentPreloadDidFinish(const foundation::Notification& notification);
    void playerLoadStateDidChange(const foundation::Notification& notification);
    void movieFinishedCallback(const foundation::Notification& notification);

    // An alert with the title and message, one "OK" button and no delegate.
    void showAlertView(const std::string& title, const std::string& description);

    // What the command line's summary says of the screen: its kind in a person's words ("feed
    // list", "album") and what it shows, a line each. A screen of a new kind overrides both.
    virtual std::string summaryKind() const { return "screen"; }
    virtual std::vector<std::string> summaryLines() const { return {}; }
    // The lines of the summary that the full screen tree prints too, besides what became of the
    // load: what the configuration leaves wrong, and the banner's state. summaryLines holds them.
    virtual std::vector<std::string> remarkLines() const { return {}; }
    // What became of the screen's load (or of what it last sent), said where that ends. Each
    // screen says its own: there is no default, which would take a screen that said nothing for
    // one that loaded.
    LoadOutcome loadOutcome() const override = 0;

private:
    void stopCurrentPlayer();
    void observe(const char* name, const void* sender, void (MasterController::*method)(const foundation::Notification&));
    void moveNavigationBar(const char* animation, double direction);

    std::shared_ptr<ui::Image> headerImage_;
    bool isNavigationBarHidden_ = false;
    std::shared_ptr<ui::View> audioView_;
    std::shared_ptr<CustomActivityView> customActivityView_;
    std::shared_ptr<ui::MoviePlayer> moviePlayer_;
};

} // namespace quillan::screens
