// orvex-desktop: the desktop application, or the diagram render child when its first argument
// asks for it.
#include "app/desktop.h"
#include "app/page_assets.h"
#include "app/window_icon.h"

int main(int argc, char** argv) {
  return orvex::app::run(argc, argv, orvex::app::embedded_page(), &orvex::app::window_icon());
}
