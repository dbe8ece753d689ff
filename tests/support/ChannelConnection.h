// An event connection that is only its channel: a queue built on it reads whatever the other
// end of the socket is sent, with no service behind it. For tests of the transport itself.
#pragma once

#include <unistd.h>

#include "sensor/ISensorEventConnection.h"

namespace alstest {

class ChannelConnection : public android::ISensorEventConnection {
public:
    // Takes ownership of `fd`, the client's end of the channel.
    explicit ChannelConnection(int fd) : mFd(fd) {}
    int getChannelFd() const override { return mFd; }
    int enableDisable(int32_t, bool, int64_t) override { return 0; }
    int setEventRate(int32_t, int64_t) override { return 0; }
    int acknowledge(const ASensorEvent*, size_t) override { return 0; }

protected:
    ~ChannelConnection() override { ::close(mFd); }

private:
    const int mFd;
};

}  // namespace alstest
