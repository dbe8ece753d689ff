// The control socket: text commands, held to the status-only rule, handed to the daemon and
// answered in their order.
#include "FrontEnd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ControlCommand.h"

#include "FrontEndParts.h"
#include "wire/Wire.h"

using android::sp;

namespace alsd {

using frontend::Clock;
using frontend::errorText;
using frontend::kindOf;

bool FrontEnd::handleControl(Session& session, const uint8_t* data, size_t size,
                             android::base::unique_fd fd) {
    std::string command(reinterpret_cast<const char*>(data), size);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
        command.pop_back();
    }
    const auto answerNow = [&](const std::string& answer) {
        fd.reset();
        return alswire::sendDatagram(session.fd.get(),
                                     std::vector<uint8_t>(answer.begin(), answer.end())) == 0;
    };
    session.lastActive = Clock::now();
    bool withinRate = false;
    if (!takeToken(session, &withinRate)) return false;
    if (!withinRate) return answerNow("error: over the request rate");
    if (!session.mayChange && !onlyReads(parseControlCommand(command))) {
        peerLog(session.uid, "control commands refused of uid " + std::to_string(session.uid),
                "refused a control command of " + session.who() + ", uid " +
                        std::to_string(session.uid) + ": only status is open to it");
        return answerNow("error: uid " + std::to_string(session.uid) +
                         " may only ask for status; changes are for the daemon's user, root and "
                         "--control-allow-uid");
    }
    if (!mControl) return answerNow("error: no control here");
    session.awaiting = true;
    mControl(ControlRequest{command, session.uid, session.right == ControlRight::kOwner,
                            std::move(fd), session.right, session.id},
             replyTo(session.id));
    // An answer given at once goes out at once.
    deliverReplies();
    return true;
}

ControlReply FrontEnd::replyTo(int sessionId) {
    return [this, sessionId](std::string answer) {
        {
            std::lock_guard<std::mutex> lock(mRepliesLock);
            if (mWakeFd.get() < 0) return;  // stopped: the session is gone
            mReplies.emplace_back(sessionId, std::move(answer));
        }
        wake();
    };
}

void FrontEnd::deliverReplies() {
    uint64_t count = 0;
    // Only resets the count: EAGAIN when nothing woke the loop (an answer given at once).
    [[maybe_unused]] const ssize_t n = read(mWakeFd.get(), &count, sizeof(count));
    std::vector<std::pair<int, std::string>> replies;
    {
        std::lock_guard<std::mutex> lock(mRepliesLock);
        replies.swap(mReplies);
    }
    for (const auto& [id, answer] : replies) {
        const auto it = std::find_if(mSessions.begin(), mSessions.end(),
                                     [id = id](const auto& s) { return s->id == id; });
        // A session that hung up while it waited is gone already.
        if (it == mSessions.end() || !(*it)->awaiting) continue;
        Session& session = **it;
        session.awaiting = false;
        session.lastActive = Clock::now();
        if (alswire::sendDatagram(session.fd.get(),
                                  std::vector<uint8_t>(answer.begin(), answer.end())) != 0) {
            // Not read: the next poll sees the session hang up and closes it.
            note(session, "its answer could not be sent");
            (void)shutdown(session.fd.get(), SHUT_RDWR);
        }
    }
}

}  // namespace alsd
