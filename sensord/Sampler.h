// The daemon's feed of its host service: samples the light source and publishes each level
// only while some connection has the light sensor enabled, so an idle daemon makes no
// wake-ups; a source that ends plays again, and one that fails is said once and sampled on.
// A sample costs one wake-up of its thread, which sends the level to the channels itself.
#pragma once

#include <utils/StrongPointer.h>

#include "HostSensorService.h"
#include "LogSink.h"
#include "SourceFeed.h"

namespace alsd {

// Thread-safe as SourceFeed is.
class Sampler : public alsfeed::SourceFeed {
public:
    // `onChange`: a channel is sent a level only when its whole lux differs from the last one
    // that channel was sent (HostSensorService::publishChanged); else every sample goes to
    // every channel.
    Sampler(android::sp<alshost::HostSensorService> service, double rateHz, bool onChange,
            LogSink log)
        : SourceFeed(std::move(service), settings(rateHz, onChange, std::move(log))) {}

private:
    static alsfeed::FeedSettings settings(double rateHz, bool onChange, LogSink log) {
        alsfeed::FeedSettings s;
        s.rateHz = rateHz;
        s.delivery = onChange ? alsfeed::FeedSettings::Delivery::kChangedPerChannel
                              : alsfeed::FeedSettings::Delivery::kEverySample;
        s.pace = alsfeed::FeedSettings::Pace::kAfterEachSample;
        s.onlyWithListeners = true;
        s.log = std::move(log);
        s.faultPrefix = "source: ";
        s.threadName = "als-sampler";
        return s;
    }
};

}  // namespace alsd
