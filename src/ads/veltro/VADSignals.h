#pragma once
// Main thread only.
// The SDK's signal collector: what requests and clicks may carry of touches and motion, as
// opaque text. The collector in this build gathers nothing (it answers no and nil); tests and
// hosts may install another.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillan::veltro {

class VADSignalCollector {
public:
    virtual ~VADSignalCollector() = default;
    virtual void start() {}
    // The publisher id the collector expects, or nothing.
    virtual std::optional<std::string> publisherId() { return std::nullopt; }
    // True when it wrote "name=value" into `out`.
    virtual bool requestSignal(std::string& /*out*/) { return false; }
    // True when it wrote a click signal into `out`.
    virtual bool clickSignal(const std::optional<std::string>& /*ai*/, std::string& /*out*/) { return false; }
    virtual void touchBegan(int /*x*/, int /*y*/, double /*timestamp*/) {}
    virtual void touchEnded(double /*timestamp*/) {}
};

// The collector in use; null installs the one that gathers nothing.
void setVADSignalCollector(std::shared_ptr<VADSignalCollector> collector);
VADSignalCollector& vadSignalCollector();

void vad_gig();
std::optional<std::string> vad_pi();
bool vad_gmrs(std::string& out);
bool vad_gmcs(const std::optional<std::string>& ai, std::string& out);
void vad_ghtbg(int x, int y, double timestamp);
void vad_ghteg(double timestamp);

} // namespace quillan::veltro
