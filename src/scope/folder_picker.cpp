#include "scope/folder_picker.h"

#include <memory>

#include "contract/app_handle.h"
#include "core/channels.h"
#include "core/text.h"

namespace orvex::scope {

std::optional<std::string> pick_folder(contract::AppHandle& app, std::string title) {
  using Answer = std::optional<std::string>;
  auto [sender, receiver] = Oneshot<Answer>::create();
  // The callback owns the only sender: when the shell drops it unanswered, the channel closes.
  auto shared_sender = std::make_shared<Oneshot<Answer>::Sender>(std::move(sender));
  app.choose_folder(std::move(title), [shared_sender = std::move(shared_sender)](Answer path) {
    shared_sender->send(path ? Answer(utf8_lossy(*path)) : std::nullopt);
  });
  return std::move(receiver.recv()).take();
}

}  // namespace orvex::scope
