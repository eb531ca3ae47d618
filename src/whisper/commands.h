// The speech runtime's eight page commands: the runtime's status and warm-up, transcription of
// a file or a Base64 recording, and the model list, selection, removal and download. Each
// rejects with the plain text of its error's outermost message.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::whisper {

void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::whisper
