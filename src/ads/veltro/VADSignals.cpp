/*
 * Keeps one replaceable signal collector for the process and forwards the short free functions to
 * whichever is installed at the time of the call.
 */
#include "src/ads/veltro/VADSignals.h"

namespace quillan::veltro {

namespace {
std::shared_ptr<VADSignalCollector>& slot() {
    static std::shared_ptr<VADSignalCollector> collector = std::make_shared<VADSignalCollector>();
    return collector;
}
} // namespace

void setVADSignalCollector(std::shared_ptr<VADSignalCollector> collector) {
    // Null becomes a plain base collector, so the slot is never empty and vadSignalCollector can
    // dereference it unchecked.
    slot() = collector ? std::move(collector) : std::make_shared<VADSignalCollector>();
}

// Don't hold the reference across setVADSignalCollector, which may destroy the collector behind
// it.
VADSignalCollector& vadSignalCollector() { return *slot(); }

void vad_gig() { vadSignalCollector().start(); }
std::optional<std::string> vad_pi() { return vadSignalCollector().publisherId(); }
bool vad_gmrs(std::string& out) { return vadSignalCollector().requestSignal(out); }
bool vad_gmcs(const std::optional<std::string>& ai, std::string& out) { return vadSignalCollector().clickSignal(ai, out); }
void vad_ghtbg(int x, int y, double timestamp) { vadSignalCollector().touchBegan(x, y, timestamp); }
void vad_ghteg(double timestamp) { vadSignalCollector().touchEnded(timestamp); }

} // namespace quillan::veltro
