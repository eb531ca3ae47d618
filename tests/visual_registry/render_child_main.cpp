// The test program doubles as the diagram render child, as orvex-desktop does: started with
// "__render-mermaid" it only renders, so the registry's drawings run the real child. Started with
// "__create-visuals {data root} {render child} {count}" it creates that many Mermaid visuals at
// once with that child, as a desktop would, for tests that kill it while it draws.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/worker_pool.h"
#include "storage/storage.h"
#include "visual_registry/visual_registry.h"
#include "visuals/render_child.h"

namespace {

int create_visuals(const std::vector<std::string>& args) {
  orvex::storage::Storage storage = orvex::storage::Storage::open(args.at(1));
  orvex::visual_registry::VisualRegistry registry(storage.database, storage.content_store(), args.at(2));
  std::vector<std::thread> creators;
  for (int index = 0; index < std::stoi(args.at(3)); ++index) {
    creators.emplace_back([&registry, index] {
      orvex::visuals::VisualCreateRequest request;
      request.template_id = "diagram.mermaid.v1";
      request.content = "flowchart LR\n  A" + std::to_string(index) + " --> B\n";
      registry.create(request);
    });
  }
  for (std::thread& creator : creators) creator.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (orvex::visuals::mermaid::hidden_mode_requested(args)) return orvex::visuals::mermaid::run_hidden_mode(args);
  if (!args.empty() && args[0] == "__create-visuals") return create_visuals(args);
  testing::InitGoogleTest(&argc, argv);
  orvex::end_process(RUN_ALL_TESTS());
}
