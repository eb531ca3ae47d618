// The optimizer service's state for controls, workers and recipe families, shared by the copies
// of one service: the workers' cancel switches (one map under one mutex), the per-run locks that
// make pauses and resumes of a run one at a time, the workers running inside the application and
// the stop asked of them at exit, and the recipe families in use. Internal to the service's files.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/keyed_locks.h"
#include "core/time.h"
#include "optimizers/runs/cancel_switch.h"
#include "optimizers/runs/families.h"

namespace orvex::optimizers {

struct ControlState {
  std::mutex recipes_mutex;
  std::map<std::string, CancelSender, std::less<>> local_recipes;

  KeyedLocks controls;

  // The workers running now, by run, and their number; once stopping, no worker starts.
  std::mutex workers_mutex;
  std::condition_variable workers_done;
  std::map<std::string, int, std::less<>> live_workers;
  std::size_t worker_count = 0;
  bool stopping = false;
  std::stop_source stop;
  // When this service began: runs last written before it were left by an earlier process.
  const std::string started_at = time::now_rfc3339();

  std::mutex families_mutex;
  std::shared_ptr<const RecipeFamilies> families = std::make_shared<const RecipeFamilies>(builtin_recipe_families());
};

}  // namespace orvex::optimizers
