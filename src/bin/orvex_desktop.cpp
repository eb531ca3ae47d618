// orvex-desktop: the desktop application, or the diagram render child when its first argument
// asks for it.
#include "app/desktop.h"
#include "app/page_assets.h"
#include "app/window_icon.h"
#include "core/private_files.h"
#include "core/worker_pool.h"

int main(int argc, char** argv) {
  orvex::keep_new_files_private();
  orvex::end_process(orvex::app::run(argc, argv, orvex::app::embedded_page(), &orvex::app::window_icon()));
}
