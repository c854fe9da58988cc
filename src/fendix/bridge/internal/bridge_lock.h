// The bridge lock as the thread-safety analysis sees it outside the bridge
// object. A run and its peers keep state that their bridge's lock guards
// (BridgeImpl::mu), but neither knows its bridge, so their fields name this
// stand-in, and BridgeLock, the one way the bridge lock is taken, holds both
// the bridge's mutex and the stand-in. The check is as strict about taking
// the bridge lock as with the mutex itself, but cannot tell one bridge's lock
// from another's; each run belongs to one bridge, and the code that touches
// a run always has that bridge at hand.
#pragma once

#include "base/thread_annotations.h"

namespace orvane::fendix {

class CAPABILITY("mutex") AnyBridgeLock {};

// Only ever named in annotations, so it needs no definition.
extern AnyBridgeLock any_bridge_lock;

}  // namespace orvane::fendix
