// The two Python programs the speech runtime runs in its managed environment: the persistent
// worker (one JSON request per line on standard input, one JSON answer per line on standard
// output) and the model download through the Hugging Face hub client.
#pragma once

#include <string_view>

namespace orvex::whisper {

/// Run as `python -u -c kWorkerScript`. A request whose "action" is "warm" loads the model
/// folder "model_dir" in half precision (the precision transcription uses, so the cached model
/// is reused); any other request transcribes "audio_path" with "model_dir" in English and answers
/// {"text": ...}, or an error when the text compresses too well to be speech (a ratio above 2.4
/// is the model repeating itself). Every failure answers {"error": "mlx_whisper: ..."}.
inline constexpr std::string_view kWorkerScript = R"PY(import json
import sys
import zlib

import mlx_whisper
import mlx.core as mx
from mlx_whisper.transcribe import ModelHolder

UNCLEAR = "I couldn't understand that recording. Please try again."

while True:
    line = sys.stdin.readline()
    if not line:
        break
    try:
        request = json.loads(line)
        if request.get("action") == "warm":
            ModelHolder.get_model(request["model_dir"], mx.float16)
            answer = {"ready": True}
        else:
            result = mlx_whisper.transcribe(
                request["audio_path"],
                path_or_hf_repo=request["model_dir"],
                verbose=None,
                condition_on_previous_text=False,
                language="en",
            )
            text = (result.get("text") or "").strip()
            encoded = text.encode("utf-8")
            ratio = len(encoded) / max(1, len(zlib.compress(encoded)))
            answer = {"error": UNCLEAR} if ratio > 2.4 else {"text": text}
    except Exception as exc:
        answer = {"error": "mlx_whisper: " + str(exc)}
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()
)PY";

/// Run as `python -c kDownloadScript {repository} {model folder}`.
inline constexpr std::string_view kDownloadScript =
    "from huggingface_hub import snapshot_download\n"
    "import sys\n"
    "snapshot_download(repo_id=sys.argv[1], local_dir=sys.argv[2])\n";

}  // namespace orvex::whisper
