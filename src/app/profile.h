// Where an edition keeps its data and which single-instance identity it takes.
#pragma once

#include <string>

#include "app/editions.h"
#include "base/error.h"

namespace orvane::app {

struct Profile {
  std::string data_folder;
  std::string instance_id;
};

// The data folder is the edition's profile variable when set, else the user's
// configuration folder (platform/known_folders.h). A profile gets an identity of its own, derived from
// the cleaned path, so two texts naming one folder ("/p" and "/p/") meet as one
// instance while different folders run side by side.
Result<Profile> resolve_profile(const Edition& edition);

}  // namespace orvane::app
