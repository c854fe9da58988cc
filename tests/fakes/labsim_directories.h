// What the simulator keeps for the directory commands: the lab's FGIS staff
// and instrument directories (generated, of any size), the instruments the
// lab server has imported, and the addresses of the lab server with the
// small part of the FGIS address register they resolve in (see LabSim).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/json.h"

namespace orvane::fakes {

// The generated directories. Instrument i (0-based) has the FGIS id
// kSimFirstInstrument + i; employee i the id kSimFirstEmployee + i.
inline constexpr int64_t kSimFirstInstrument = 700001;
inline constexpr int64_t kSimFirstEmployee = 600001;

struct SimDirectories {
  int64_t instruments = 5;
  int64_t employees = 3;
  // Instruments whose import the lab server refuses with 422
  // FSA_IMPORT_REJECTED and "notCreated" true.
  std::set<int64_t> rejected;
};

// An instrument the lab server imported: its FGIS id to its own id, and the
// import body's title.
struct SimImported {
  int64_t local_id = 0;
  std::string title;
  std::string operation_id;
};

// The row of instrument `index` of the directory, as FGIS lists it.
std::string sim_instrument_row(int64_t index);

}  // namespace orvane::fakes
