// The optimizer service's state for controls and recipe families, shared by the copies of one
// service: the workers' cancel switches (one map under one mutex), the per-run locks that make
// pauses and resumes of a run one at a time, and the recipe families in use. Internal to the
// service's files.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/keyed_locks.h"
#include "optimizers/cancel_switch.h"
#include "optimizers/families.h"

namespace orvex::optimizers {

struct ControlState {
  std::mutex recipes_mutex;
  std::map<std::string, CancelSender, std::less<>> local_recipes;

  KeyedLocks controls;

  std::mutex families_mutex;
  std::shared_ptr<const RecipeFamilies> families = std::make_shared<const RecipeFamilies>(builtin_recipe_families());
};

}  // namespace orvex::optimizers
