// Implements exchange_recorder.h: the Context keys the recorders travel under.
#include "fendix/exchange_recorder.h"

namespace orvane::fendix {

const ContextKey<ExchangeRecorder> kExchangeRecorder{"exchange recorder"};
const ContextKey<ProtocolRequestTracker> kProtocolTechnical{"protocol technical"};

}  // namespace orvane::fendix
