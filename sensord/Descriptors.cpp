#include "Descriptors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wire/Wire.h"

namespace alsd {

namespace {

constexpr size_t kPerSession = kDescriptorsPerSession;

size_t fixedDescriptors(const AccessPolicy& access) {
    constexpr size_t kListening = 2, kWake = 1, kSpare = 1;
    // A trace's descriptor for each job waiting (one per control session that may change
    // things, kMaxTraceJobs at most), and for each read left to its thread.
    const size_t traces =
            std::min(kMaxTraceJobs, 2 * access.controlPlaces) + 2 * kLateTraceReadsPerRight;
    return kListening + kWake + kSpare + kControlRights * access.controlPlaces + traces +
           kOwnDescriptors;
}

}  // namespace

size_t descriptorsNeeded(const AccessPolicy& access) {
    return access.maxSessions * kPerSession + fixedDescriptors(access);
}

size_t sessionsWithin(const AccessPolicy& access, rlim_t limit) {
    const size_t fixed = fixedDescriptors(access);
    if (limit == RLIM_INFINITY) return access.maxSessions;
    // The first test keeps the unsigned subtraction from wrapping. With 4 control sessions the
    // fixed part is 2 + 1 + 1 + 4 + 64 = 72, so a limit of 72 gives 0.
    return limit <= fixed ? 0 : static_cast<size_t>((limit - fixed) / kPerSession);
}

int fitDescriptors(AccessPolicy* access, std::string* note, std::string* error) {
    note->clear();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        *error = std::string("cannot read the limit on open descriptors: ") + std::strerror(errno);
        return -1;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Where the hard limit is out of reach, the soft one is what there is.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    const size_t needed = descriptorsNeeded(*access);
    if (limit.rlim_cur == RLIM_INFINITY || needed <= limit.rlim_cur) return 0;
    // Reached only when the sessions asked for do not fit, so fit is below access->maxSessions and
    // the assignment at the end can only lower it.
    const size_t fit = sessionsWithin(*access, limit.rlim_cur);
    const std::string figures = std::to_string(limit.rlim_cur) + " descriptors may be open and " +
                                std::to_string(access->maxSessions) + " sessions need " +
                                std::to_string(needed);
    if (fit == 0) {
        *error = figures + ", and not even one session fits; raise the limit (LimitNOFILE=)";
        return -1;
    }
    *note = figures + ": serving at most " + std::to_string(fit) +
            " sessions (--max-sessions); raise the limit (LimitNOFILE=) for more";
    access->maxSessions = fit;
    return 0;
}

}  // namespace alsd
