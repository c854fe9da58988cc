// What the simulator keeps of verification records and absences: the
// instrument and employee cards of FGIS, and the records the lab server
// prepares for them (see LabSim).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane::fakes {

// A document of an instrument card; type "1" is a verification certificate.
struct SimDocument {
  int64_t id = 0;
  std::string type = "1";
  std::string number;
  std::string date;      // DD.MM.YYYY
  std::string end_date;  // DD.MM.YYYY
};

// An instrument card in FGIS.
struct SimInstrument {
  int64_t fid = 0;
  std::string name;
  std::vector<SimDocument> documents;
};

// An absence in an employee card.
struct SimAbsence {
  int64_t id = 0;
  std::string from, to;  // DD.MM.YYYY
  int64_t reason = 0;
};

// An employee card in FGIS.
struct SimEmployee {
  int64_t fid = 0;
  std::string name;
  std::vector<SimAbsence> absences;
};

// A record on the lab server: a verification or a vocation (absence).
struct SimRecord {
  std::string kind;  // "verification" or "vocation"
  int64_t id = 0;
  json::Value fid;  // as the server hands it out
  std::string nsvid;
  std::string v_start, v_end;
  json::Value reason;
  bool saved = false;  // the server was told FGIS holds it
};

// One save form FGIS received: its path and its "json" field.
struct SimFormSave {
  std::string path;
  std::string json;
};

}  // namespace orvane::fakes
