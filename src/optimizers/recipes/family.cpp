/*
 * Fills a table of callbacks that lets the optimizer service list, start, approve and reconcile
 * the GEPA recipes without knowing their functions. The lambdas capture nothing, so the table can
 * be copied and outlive this call; those that need the runs folders build the family anew and ask
 * it.
 */
#include "optimizers/recipes/family.h"

#include "optimizers/recipes/catalog.h"
#include "optimizers/recipes/recovery.h"
#include "optimizers/recipes/start.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers::recipes {

namespace fs = std::filesystem;

RecipeFamily gepa_recipe_family() {
  RecipeFamily family;
  family.name = "gepa";
  family.catalog = [] {
    // Held in a variable so that begin() and end() belong to one object; two calls would pair
    // iterators of different temporaries.
    nlohmann::json catalog = recipe_catalog();
    return std::vector<nlohmann::json>(catalog.begin(), catalog.end());
  };
  family.starts = [](std::string_view recipe_id) {
    return recipe_id == kBanking77Smoke || recipe_id == kBanking77Luna || recipe_id == kBanking77Sol ||
           recipe_id == kCraftaxSmoke;
  };
  family.start = [](const OptimizerService& service, const OptimizerRecipeRunRequest& request) {
    return start(service, request);
  };
  family.start_capped = [](const OptimizerService& service, const OptimizerRecipeRunRequest& request,
                           const approvals::PaidComputeCap& cap) { return start(service, request, cap); };
  family.approval_request = [](const OptimizerService& service, const nlohmann::json& entry,
                               const OptimizerRecipeRunRequest& request) {
    return check_start(service, entry, request.recipe_id);
  };
  family.reconciles = [](const OptimizerRunRecord& run) { return is_finished_gepa_recipe_run(run); };
  family.reconcile = [](const OptimizerService& service, const std::string& run_id) {
    // The service arrives const, so a non-const copy is made for the call that writes.
    OptimizerService writer(service);
    return reconcile_persisted(writer, run_id, gepa_recipe_family().run_roots());
  };
  family.take_in_unfinished = [](const OptimizerService& service, const OptimizerRunRecord& run) {
    OptimizerService writer(service);
    take_in_unfinished(writer, run, gepa_recipe_family().run_roots());
  };
  family.run_roots = [] {
    std::vector<fs::path> roots;
    for (fs::path (*root)() : {&banking77_cookbook_root, &craftax_cookbook_root}) {
      try {
        fs::path cookbook = root();
        fs::path parent = cookbook.parent_path();
        // A cookbook at /srv/books/banking77 gives /srv/books/runs. A bare relative name has an
        // empty parent and a filesystem root is its own parent, so neither adds a folder.
        if (!parent.empty() && parent != cookbook) roots.push_back(parent / "runs");
      } catch (const std::exception&) {
        // A cookbook that is not configured has no runs folder.
      }
    }
    return roots;
  };
  return family;
}

}  // namespace orvex::optimizers::recipes
