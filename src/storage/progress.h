// The storage editions (orvane-archive, orvane-backup): the contracts their
// roles share sit at the top of src/storage/, and each role is a folder of
// its own, one library, with an internal/ folder no other role may include.
// Which role may use which is cmake/layers.cmake; in short, from the bottom:
//
//   archive/  the archive store, the package format, issue, retention,
//             destruction by act, local scan signatures, transfer; uses the
//             contracts and zip/ only.
//   pull/     pulling packages from the lab server into the archive, and the
//             signature enhancement client; uses archive/.
//   backup/   one backup run: the server's protocol, the plan, listing, copy
//             and install, network shares, the legacy migration; uses the
//             contracts and zip/, never the archive.
//   tasks/    scheduled tasks, the system profile, the legacy task.
//   service/  the App service object the pages call: settings, profiles, job
//             state, archive operations, batch signing, backup runs and
//             schedules, worker mode; the only role that uses all the others.
//
// This header is the contract every long run shares: how it reports its
// progress. A run calls the observer from its own thread whenever its stage
// or counters change; the job state's publisher is one such observer, a test
// another.
#pragma once

#include <functional>

namespace orvane::storage {

// Progress is the run's own record (the archive pull's, the backup run's);
// an empty observer means nobody is listening.
template <class Progress>
using ProgressObserver = std::function<void(const Progress&)>;

}  // namespace orvane::storage
