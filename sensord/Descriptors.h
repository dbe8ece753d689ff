// What the front end's limits cost in descriptors, and those limits fitted to what the process
// may open, so that running out of descriptors is not how a limit is found.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <string>

#include "FrontEnd.h"

namespace alsd {

// Room for the process itself: the standard streams, the sampler, the files a light source
// reads, a channel's client end on its way to the client, the libraries' own.
constexpr size_t kOwnDescriptors = 64;

// Descriptors that the daemon may hold under `access`: each service session its socket and
// the channels of its connections (kDescriptorsPerSession), each control session its socket
// (kControlPlacesPerRight of each right), each trace job waiting its file and each trace read
// left to its thread its file (Limits.h), the two listening sockets, the wake-up eventfd and
// the spare one, and kOwnDescriptors: 112 besides the sessions at the defaults.
size_t descriptorsNeeded(const AccessPolicy& access);
// The most service sessions whose descriptorsNeeded() fits `limit`; 0 when not even one.
size_t sessionsWithin(const AccessPolicy& access, rlim_t limit);

// Raises the soft limit on open descriptors to the hard one, then lowers access->maxSessions
// to what fits when it must, with one line in *note. 0, or -1 with one line in *error when not
// even one session fits.
int fitDescriptors(AccessPolicy* access, std::string* note, std::string* error);

}  // namespace alsd
